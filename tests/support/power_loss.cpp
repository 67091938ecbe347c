/*
 * Records the file operations in one folder and afterwards rebuilds the folder as a power loss
 * could have left it. The constructor takes a snapshot of the files and installs a hook; from then
 * on each reported call becomes one or more entries in a single ordered list of page, size, sync
 * and name events. Versions of pages and sizes carry their index in that list, and a sync makes
 * durable what has a lower index. write_crash_state cuts the list at a chosen point, keeps what
 * was durable there, draws at random among the later versions and writes the result back into the
 * folder.
 */
#include "tests/support/power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/io_record.h"

namespace xol::test {
namespace {

// The hook is a plain function without a context argument, so the recording it feeds is found
// here. That allows one recording at a time.
PowerLossRecording* active = nullptr;

void hook(const platform::IoEvent& e) {
  if (active != nullptr)
    active->on_event(static_cast<int>(e.call), e.fd, e.data, e.offset, e.count, e.path, e.target);
}

// A pid no process can have (above every pid_max), for the temporaries of
// the processes a power loss ended.
constexpr char kGonePid[] = "999999999";

// For process 1234 the name a.1234.tmp becomes a.999999999.tmp. The search includes both dots, so
// a longer number that merely contains the pid does not match.
std::string without_live_pid(const std::string& name) {
  const std::string own = "." + std::to_string(::getpid()) + ".";
  const std::size_t at = name.find(own);
  if (at == std::string::npos) return name;
  return name.substr(0, at + 1) + kGonePid + name.substr(at + own.size() - 1);
}

// pwrite may write less than asked, so the loop goes on from where it stopped. A result of 0
// counts as failure, or the loop might never end.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// This is the SplitMix64 generator. Its state is one counter, so the same seed gives the same
// crash states again, and the unsigned overflow is well defined.
std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string CrashState::describe() const {
  return "crash after event " + std::to_string(crash) + " (written back before " +
         std::to_string(base) + "), " + std::to_string(pages_later) + " of " +
         std::to_string(pages_pending) + " pending pages later, " + std::to_string(torn) + " torn" +
         ", " + std::to_string(names_kept) + " of " + std::to_string(names_pending) +
         " pending name changes";
}

// Takes the starting state, which counts as fully durable. A folder or file that cannot be read
// ends the process, because a recording with gaps would give wrong crash states.
PowerLossRecording::PowerLossRecording(const std::string& folder) : folder_(folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) std::abort();
  // Device and inode identify the folder, so events match however their path is spelled.
  folder_device_ = st.st_dev;
  folder_inode_ = st.st_ino;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) std::abort();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat fs {};
    // lstat does not follow symbolic links, so links are left out along with subfolders.
    if (::lstat(path.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
    const int file = file_of_path(path.c_str(), true);
    start_names_[name] = file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(static_cast<std::size_t>(fs.st_size), '\0');
    if (fd < 0 || ::pread(fd, bytes.data(), bytes.size(), 0) != fs.st_size) std::abort();
    ::close(fd);
    // The reference is taken after file_of_path, which may grow files_ and move its elements.
    File& f = files_[static_cast<std::size_t>(file)];
    if (!f.image.empty()) continue;  // a second name of one file
    f.image = bytes;
    // Event -1 lies before the first recorded event, so these versions are older than any sync or
    // crash point.
    f.sizes = {{-1, fs.st_size}};
    for (std::int64_t p = 0; p < fs.st_size; p += kPageSize) {
      pages_.push_back(bytes.substr(static_cast<std::size_t>(p), kPageSize));
      f.pages[p / kPageSize].push_back({-1, pages_.size() - 1});
    }
  }
  ::closedir(dir);
  // Set before the hook is installed, so that the first event already finds its recording.
  active = this;
  recording_ = true;
  platform::set_io_record_hook(hook);
}

PowerLossRecording::~PowerLossRecording() { stop(); }

// May be called more than once; the destructor calls it again. The last capture picks up stores
// into mapped memory that no later event would report, so the mappings must still be readable
// here.
void PowerLossRecording::stop() {
  if (!recording_) return;
  capture_mappings();
  platform::set_io_record_hook(nullptr);
  active = nullptr;
  recording_ = false;
  mappings_.clear();
}

// Capturing first gives earlier stores into mapped memory an index below the returned position, so
// a crash at that position can include them.
int PowerLossRecording::position() {
  if (recording_) capture_mappings();
  return events();
}

// Goes by inode, so a descriptor still finds its file after a rename or unlink. Files that were
// never registered give -1, and their events are ignored.
int PowerLossRecording::file_of_fd(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  auto it = by_inode_.find({st.st_dev, st.st_ino});
  return it == by_inode_.end() ? -1 : it->second;
}

// The file at path; a new one when `create` is set and its inode is not
// known yet.  -1 when it cannot be found.
int PowerLossRecording::file_of_path(const char* path, bool create) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  auto it = by_inode_.find({st.st_dev, st.st_ino});
  if (it != by_inode_.end()) return it->second;
  if (!create) return -1;
  files_.emplace_back();
  // A new file starts with size 0 at event -1, so the list of sizes is never empty, and a file
  // whose name survives without its data comes back empty.
  files_.back().sizes = {{-1, 0}};
  const int file = static_cast<int>(files_.size()) - 1;
  by_inode_[{st.st_dev, st.st_ino}] = file;
  return file;
}

bool PowerLossRecording::in_folder(const char* path, std::string* name) const {
  if (path == nullptr) return false;
  const std::string p = path;
  const std::size_t slash = p.rfind('/');
  // The slash stays in the parent, so that /x gives the root folder and not an empty path.
  const std::string parent = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || st.st_dev != folder_device_ || st.st_ino != folder_inode_)
    return false;
  *name = slash == std::string::npos ? p : p.substr(slash + 1);
  return true;
}

// Keeps the image at the newest contents and stores a full version of each page touched, including
// bytes that this write did not change. Pages in a gap between the old end and the offset get no
// version and read as zeros.
void PowerLossRecording::write_bytes(int file, std::int64_t offset, const void* data,
                                     std::size_t count) {
  File& f = files_[static_cast<std::size_t>(file)];
  const std::int64_t end = offset + static_cast<std::int64_t>(count);
  const bool grows = end > static_cast<std::int64_t>(f.image.size());
  if (grows) f.image.resize(static_cast<std::size_t>(end), '\0');
  std::memcpy(f.image.data() + offset, data, count);
  for (std::int64_t p = offset / kPageSize * kPageSize; p < end; p += kPageSize) {
    pages_.push_back(f.image.substr(static_cast<std::size_t>(p), kPageSize));
    // events() is read before the push, so it is the index the event below is about to get.
    f.pages[p / kPageSize].push_back({events(), pages_.size() - 1});
    events_.push_back({Kind::kPage, file, {}, {}});
  }
  // The size follows its pages as a separate event, so a crash in between can leave the new data
  // unreachable behind the old size.
  if (grows) {
    f.sizes.push_back({events(), end});
    events_.push_back({Kind::kSize, file, {}, {}});
  }
}

void PowerLossRecording::set_size(int file, std::int64_t size) {
  File& f = files_[static_cast<std::size_t>(file)];
  const std::int64_t old = static_cast<std::int64_t>(f.image.size());
  f.image.resize(static_cast<std::size_t>(size), '\0');
  // Pages cut or zeroed past the old end get a version of their own.
  for (std::int64_t p = std::min(old, size) / kPageSize * kPageSize; p < std::max(old, size);
       p += kPageSize) {
    if (p >= size) continue;
    pages_.push_back(f.image.substr(static_cast<std::size_t>(p), kPageSize));
    f.pages[p / kPageSize].push_back({events(), pages_.size() - 1});
    events_.push_back({Kind::kPage, file, {}, {}});
  }
  f.sizes.push_back({events(), size});
  events_.push_back({Kind::kSize, file, {}, {}});
}

// A negative file means that the name goes away. A rename puts the new name and the removed one
// into one event, so both halves survive or are lost together.
void PowerLossRecording::add_name(const std::string& name, int file, const std::string& removed) {
  events_.push_back({Kind::kName, file, name, removed});
  ++name_changes_;
}

// A writable shared mapping's pages that differ from the file as recorded
// are versions the storage may get at any time from now on.
void PowerLossRecording::capture_mappings() {
  for (const Mapping& m : mappings_) {
    File& f = files_[static_cast<std::size_t>(m.file)];
    for (std::size_t p = 0; p < m.size; p += kPageSize) {
      const std::size_t length = std::min<std::size_t>(kPageSize, m.size - p);
      // A range past the recorded image has nothing to compare with and counts as changed.
      const bool known = f.image.size() >= p + length;
      // Without this comparison each event would add another version of every mapped page.
      if (known && std::memcmp(f.image.data() + p, m.address + p, length) == 0) continue;
      write_bytes(m.file, static_cast<std::int64_t>(p), m.address + p, length);
    }
  }
}

void PowerLossRecording::on_event(int call, int fd, const void* data, std::int64_t offset,
                                  std::size_t count, const char* path, const char* target) {
  using platform::IoCall;
  // Stores into mapped memory made before this call need a lower index than the call's own event;
  // otherwise a sync would not cover them. This reads the mapped memory, so an unmap has to be
  // reported while the mapping still exists.
  capture_mappings();
  std::string name, second;
  switch (static_cast<IoCall>(call)) {
    case IoCall::kWrite:
      if (int file = file_of_fd(fd); file >= 0) {
        write_bytes(file, offset, data, count);
        ++writes_;
      }
      break;
    case IoCall::kSync:
    case IoCall::kSyncFolder: {
      struct stat st {};
      if (::fstat(fd, &st) != 0) break;
      // The descriptor decides, not the kind of call: a sync on the folder itself makes names
      // durable, one on a known file its pages and size.
      if (st.st_dev == folder_device_ && st.st_ino == folder_inode_) {
        events_.push_back({Kind::kFolderSync, -1, {}, {}});
        ++folder_syncs_;
      } else if (int file = file_of_fd(fd); file >= 0) {
        files_[static_cast<std::size_t>(file)].syncs.push_back(events());
        events_.push_back({Kind::kSync, file, {}, {}});
        ++syncs_;
      }
      break;
    }
    case IoCall::kSyncMapping:
      // The mapping is found by its start address, and the sync counts for the whole file.
      for (const Mapping& m : mappings_) {
        if (m.address != data) continue;
        files_[static_cast<std::size_t>(m.file)].syncs.push_back(events());
        events_.push_back({Kind::kSync, m.file, {}, {}});
        ++syncs_;
      }
      break;
    case IoCall::kResize:
      if (int file = file_of_fd(fd); file >= 0) set_size(file, static_cast<std::int64_t>(count));
      break;
    // The path is looked up by stat, so the event has to arrive once the file exists.
    case IoCall::kCreate:
      if (in_folder(path, &name)) {
        const int file = file_of_path(path, true);
        if (file >= 0) add_name(name, file);
      }
      break;
    case IoCall::kLink:
    case IoCall::kRename:
      if (in_folder(target, &name)) {
        // Only a rename takes the old name away; after a link both stay. A source outside the
        // folder leaves second empty.
        if (static_cast<IoCall>(call) == IoCall::kRename) in_folder(path, &second);
        // Looks up the target, since after a rename the old path no longer exists.
        add_name(name, file_of_path(target, false), second);
      }
      break;
    case IoCall::kUnlink:
      if (in_folder(path, &name)) add_name(name, -1);
      break;
    case IoCall::kMap:
      if (int file = file_of_fd(fd); file >= 0) {
        mappings_.push_back({static_cast<const unsigned char*>(data), count, file});
        // Records at once whatever in the mapping already differs from the image.
        capture_mappings();
      }
      break;
    case IoCall::kUnmap:
      mappings_.erase(std::remove_if(mappings_.begin(), mappings_.end(),
                                     [&](const Mapping& m) { return m.address == data; }),
                      mappings_.end());
      break;
  }
}

// The events below crash have happened, and those below base are on the storage even without a
// sync, so base must lie between 0 and crash. The file keep must have been there at the start and
// is rewritten in place.
CrashState PowerLossRecording::write_crash_state(int crash, int base, NameModel names,
                                                 Random& random, const std::string& keep) const {
  CrashState state;
  state.crash = crash;
  state.base = base;

  // Names: those made durable by the folder's last sync (or, in the other
  // model, any sync) before the crash, then any of the later ones, in order.
  int names_durable = base;
  for (int i = 0; i < crash; ++i) {
    const Kind k = events_[static_cast<std::size_t>(i)].kind;
    // In the kAnySync model a sync of any file also makes the earlier name changes durable.
    if (k == Kind::kFolderSync || (names == NameModel::kAnySync && k == Kind::kSync))
      names_durable = std::max(names_durable, i);
  }
  std::map<std::string, int> folder = start_names_;
  for (int i = 0; i < crash; ++i) {
    const Event& e = events_[static_cast<std::size_t>(i)];
    if (e.kind != Kind::kName) continue;
    if (i >= names_durable) {
      ++state.names_pending;
      // Each pending change is dropped or kept on its own, in the original order. The event
      // carries its file, so a rename that survives without the earlier create still names the
      // right contents.
      if (random.one_in(2)) continue;
      ++state.names_kept;
    }
    if (!e.second.empty()) folder.erase(e.second);
    if (e.file < 0)
      folder.erase(e.name);
    else
      folder[e.name] = e.file;
  }

  // Each file: per page, its durable version or a later one; a size it had.
  const int everything = static_cast<int>(random.below(8));  // 0: none later, 1: all later
  std::vector<std::string> contents(files_.size());
  std::vector<bool> named(files_.size(), false);
  for (const auto& [name, file] : folder) named[static_cast<std::size_t>(file)] = true;
  for (std::size_t id = 0; id < files_.size(); ++id) {
    // Without a surviving name the contents cannot be reached after the crash.
    if (!named[id]) continue;
    const File& f = files_[id];
    int durable = base;
    for (int s : f.syncs)
      if (s < crash) durable = std::max(durable, s);
    // The size: the durable one or any later one.
    std::vector<std::int64_t> sizes;
    // A durable size replaces the list and a later one is appended. With sizes 0 at event -1, 100
    // at 4 and 200 at 9, a sync at 7 and a crash at 12, the list ends as 100, 200: the durable
    // size in front, the newest at the back.
    for (const auto& [event, size] : f.sizes) {
      if (event < durable)
        sizes.assign(1, size);
      else if (event < crash)
        sizes.push_back(size);
    }
    const std::int64_t size = everything == 1   ? sizes.back()
                              : everything == 0 ? sizes.front()
                                                : sizes[random.below(sizes.size())];
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::vector<std::int64_t> pending;  // pages with a later version
    std::vector<std::vector<const std::string*>> options_of;
    for (const auto& [page, versions] : f.pages) {
      if (page * kPageSize >= size) continue;
      // Built like the list of sizes, so entry 0 is the durable version, or null for a page that
      // reads as zeros.
      std::vector<const std::string*> options{nullptr};  // nullptr: never written
      for (const Version& v : versions) {
        if (v.event < durable)
          options.assign(1, &pages_[v.data]);
        else if (v.event < crash)
          options.push_back(&pages_[v.data]);
      }
      const std::size_t later = options.size() - 1;
      std::size_t pick = 0;
      if (later > 0) {
        ++state.pages_pending;
        // Each page draws for itself, so a file can mix old and new pages as writeback in any
        // order would leave them.
        pick = everything == 1 ? later : everything == 0 ? 0 : random.below(later + 1);
        if (pick > 0) ++state.pages_later;
        pending.push_back(page);
        options_of.push_back(options);
      }
      if (const std::string* chosen = options[pick]) {
        const std::size_t at = static_cast<std::size_t>(page * kPageSize);
        // The same length is taken out and put in, so the file keeps its chosen size; a version
        // shorter than the page leaves zeros behind it.
        bytes.replace(at, std::min(chosen->size(), bytes.size() - at), *chosen, 0,
                      std::min(chosen->size(), bytes.size() - at));
      }
    }
    // A torn page: each sector from one of two neighbouring versions.
    if (!pending.empty() && random.one_in(4)) {
      const std::size_t which = random.below(pending.size());
      const std::vector<const std::string*>& options = options_of[which];
      // A pending page has at least two options, so newer - 1 is a valid index. Only entry 0 can
      // be null, which is why the older side alone needs the zeros.
      const std::size_t newer = 1 + random.below(options.size() - 1);
      const std::string zeros(kPageSize, '\0');
      const std::string* a = options[newer - 1] ? options[newer - 1] : &zeros;
      const std::string* b = options[newer];
      const std::size_t at = static_cast<std::size_t>(pending[which] * kPageSize);
      // With eight sectors, a mask from 1 to 254 has at least one bit set and one clear, so both
      // versions appear. Mask 5, for example, takes sectors 0 and 2 from the newer one.
      const std::uint64_t mask = 1 + random.below(254);  // some sectors of each
      for (std::int64_t s = 0; s < kPageSize / kSectorSize; ++s) {
        const std::string* from = (mask >> s) & 1 ? b : a;
        const std::size_t off = at + static_cast<std::size_t>(s * kSectorSize);
        const std::size_t in = static_cast<std::size_t>(s * kSectorSize);
        // The last page of a file may end early, and tearing must not change the file's size.
        if (off >= bytes.size()) break;
        const std::size_t n = std::min<std::size_t>(kSectorSize, bytes.size() - off);
        for (std::size_t i = 0; i < n; ++i)
          bytes[off + i] = in + i < from->size() ? (*from)[in + i] : '\0';
      }
      ++state.torn;
    }
    contents[id] = std::move(bytes);
  }

  // The folder: the kept file rewritten in place, every other one made anew.
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) std::abort();
  // Clears what the recorded run or an earlier crash state left, so one recording can produce many
  // states in turn.
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != keep) ::unlink((folder_ + "/" + name).c_str());
  }
  ::closedir(dir);
  const int kept = start_names_.at(keep);
  if (folder.count(keep) == 0 || folder.at(keep) != kept) std::abort();  // no change touches it
  std::vector<std::string> first_name(files_.size());
  for (const auto& [name, file] : folder) {
    const std::string path = folder_ + "/" + without_live_pid(name);
    const std::string& bytes = contents[static_cast<std::size_t>(file)];
    if (file == kept) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      // The truncation comes after the write and cuts off the tail of a longer old version.
      if (fd < 0 || !write_all(fd, bytes) || ::ftruncate(fd, static_cast<off_t>(bytes.size())))
        std::abort();
      ::close(fd);
    } else if (!first_name[static_cast<std::size_t>(file)].empty()) {
      // A further name of the same file becomes a hard link, so that the names share one inode
      // again.
      if (::link(first_name[static_cast<std::size_t>(file)].c_str(), path.c_str()) != 0)
        std::abort();
    } else {
      // The folder was emptied above, so O_EXCL turns two names that end up alike into an abort
      // instead of a silent overwrite.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || !write_all(fd, bytes)) std::abort();
      ::close(fd);
      first_name[static_cast<std::size_t>(file)] = path;
    }
  }
  return state;
}

}  // namespace xol::test
