#include "platform/instance_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/access.h"
#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/last_reason.h"
#include "platform/object_file.h"
#include "platform/process.h"

namespace xol::platform {

namespace {

constexpr const char* kShmDirectory = "/dev/shm";

// A file as the kernel's lock table names it: device major:minor and inode.
struct FileId {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st) {
  return {::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

struct FlockEntry {
  FileId file;
  std::int32_t pid;
};

// Every flock held in the system.  Lines read
//   "2: FLOCK  ADVISORY  READ  5678 00:19:567 0 EOF"
// and a waiter's line has "->" after the number: waiters hold nothing.
// The kernel hands /proc/locks out a page per read, each page from a walk
// of the lock list begun anew at its position: while other processes lock
// and unlock, a held lock can slip out of one reading.  So the table is read
// a few times and the entries of every reading kept: a lock held throughout
// is then missed only if every reading missed it.
bool read_flock_table(std::vector<FlockEntry>* table) {
  constexpr int kReadings = 4;
  for (int reading = 0; reading < kReadings; ++reading) {
    std::ifstream in("/proc/locks");
    if (!in) return reading > 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string ordinal, kind, mode, access, pid_text, id_text;
      words >> ordinal >> kind;
      if (kind != "FLOCK") continue;
      words >> mode >> access >> pid_text >> id_text;
      FlockEntry entry{};
      if (std::sscanf(id_text.c_str(), "%x:%x:%llu", &entry.file.major, &entry.file.minor,
                      &entry.file.inode) != 3) {
        continue;
      }
      long pid = std::strtol(pid_text.c_str(), nullptr, 10);
      entry.pid = pid > 0 ? static_cast<std::int32_t>(pid) : 0;
      bool known = false;
      for (const FlockEntry& e : *table)
        known = known || (e.file == entry.file && e.pid == entry.pid);
      if (!known) table->push_back(entry);
    }
  }
  return true;
}

std::vector<ObjectHolder> holders_of(const std::vector<FlockEntry>& table, const FileId& file) {
  std::vector<ObjectHolder> holders;
  for (const FlockEntry& entry : table) {
    if (!(entry.file == file)) continue;
    bool known = false;
    for (const ObjectHolder& holder : holders) known = known || holder.pid == entry.pid;
    if (!known) holders.push_back({entry.pid, process_command(entry.pid)});
  }
  return holders;
}

}  // namespace

InstanceCleanup clean_up_instance() {
  InstanceCleanup result;
  result.instance = instance_name();
  InstanceLock lock;
  if (!lock.held()) {
    result.error = "cannot take the lock file " + std::string(kShmDirectory) + "/xol." +
                   result.instance + " of the instance";
    return result;
  }
  DIR* dir = ::opendir(kShmDirectory);
  if (dir == nullptr) {
    result.error = std::string("cannot list ") + kShmDirectory + ": " + std::strerror(errno);
    return result;
  }
  // Opens and closes of objects run under the instance lock we hold, so what
  // is found stale here stays unreachable until it is removed.
  struct Stale {
    std::string name;
    int fd;
  };
  std::vector<Stale> stale;
  std::vector<std::pair<std::string, FileId>> held;
  std::string prefix = "xol." + result.instance + ".";
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string name = entry->d_name;
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (fd < 0) {
      result.blocking.push_back(
          {name, {}, open_problem(std::string(kShmDirectory) + "/" + name, errno)});
      continue;
    }
    // Another account's plant is neither used nor removed: it blocks.
    if (!object_is_trusted(fd, std::string(kShmDirectory) + "/" + name)) {
      result.blocking.push_back({name, {}, take_last_reason()});
      ::close(fd);
      continue;
    }
    struct stat st;
    if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
      stale.push_back({name, fd});
    } else if (::fstat(fd, &st) == 0) {
      held.emplace_back(name, file_id(st));
      ::close(fd);
    } else {
      result.blocking.push_back({name, {}, std::strerror(errno)});
      ::close(fd);
    }
  }
  ::closedir(dir);

  if (!held.empty() || !result.blocking.empty()) {
    std::vector<FlockEntry> table;
    read_flock_table(&table);
    for (const auto& [name, file] : held)
      result.blocking.push_back({name, holders_of(table, file), ""});
    for (const Stale& object : stale) ::close(object.fd);
    result.outcome = InstanceCleanup::Outcome::in_use;
    return result;
  }
  for (const Stale& object : stale) {
    if (::shm_unlink(("/" + object.name).c_str()) == 0) result.removed.push_back(object.name);
    ::close(object.fd);
  }
  // Nothing of the instance is left: this removes its lock file as well.
  lock.remove_if_instance_empty();
  result.outcome = InstanceCleanup::Outcome::cleaned;
  return result;
}

bool object_holders(const char* name, std::vector<ObjectHolder>* holders) {
  holders->clear();
  std::string posix_name = object_posix_name(name);
  if (posix_name.empty()) return false;
  // A descriptor of our own that takes no lock: closing it changes nothing.
  int fd = ::shm_open(posix_name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  std::vector<FlockEntry> table;
  if (!known || !read_flock_table(&table)) return false;
  *holders = holders_of(table, file_id(st));
  return true;
}

}  // namespace xol::platform
