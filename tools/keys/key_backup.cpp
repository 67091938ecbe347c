#include "tools/keys/key_backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/file_io.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"

namespace xoltool {

namespace {

constexpr ModuleId kModuleBackup = 1061;  // archive_check
constexpr std::int64_t kBackupBlock = 65536;

// Copies `from` into a new file `to` (a destination on another file system).
bool copy_file(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && xol::platform::file_sync_data(fd) == 0;
  if (fd >= 0) ::close(fd);
  return synced && ::unlink(from.c_str()) == 0;
}

// Whether the backup of that file set runs: its task holds the copy locked.
bool backup_is_live(const RepositoryView& view, int32_t file_set) {
  const int fd = ::open(backup_copy_path(view, file_set).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool live = xol::platform::flock_retry(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return live;
}

}  // namespace

// The copy of a running backup of the file set: written in the repository's
// backup folder under a fixed name, so every process changing the file set
// finds it, and renamed to its destination when the copy is complete.
std::string backup_copy_path(const RepositoryView& view, int32_t file_set) {
  const RepositoryRecord record = read_record(view);
  std::string folder = native_path(field_text(record.backup_path, sizeof record.backup_path));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "fileset" + std::to_string(file_set + 1) + "-keys.dat.copying";
}

void BackupFollower::follow(RepositoryView* view, int32_t file_set, bool may_run) {
  const RepositoryRecord* record = view != nullptr ? view->record : nullptr;
  const bool running = may_run && record != nullptr && record->backup_active == 1 &&
                       record->backup_fileset == file_set;
  if (running) {
    // A copy open from an earlier backup is not this one's.
    const std::string copy = backup_copy_path(*view, file_set);
    struct stat now {}, held {};
    if (copy_fd_ >= 0 && ::stat(copy.c_str(), &now) == 0 && ::fstat(copy_fd_, &held) == 0 &&
        now.st_ino == held.st_ino && now.st_dev == held.st_dev)
      return;
    follow(nullptr, file_set, false);
    copy_fd_ = ::open(copy.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (copy_fd_ >= 0) xol_btree_backup_info(view, file_set, copy_fd_);
    return;
  }
  if (copy_fd_ < 0) return;
  xol_btree_backup_info(nullptr, -1, -1);
  ::close(copy_fd_);
  copy_fd_ = -1;
}

// Copies the key file 64 KiB block by block while writers go on.  The
// repository's record in the shared image says which file set is being
// copied and how far; every block is copied, and the progress moved on,
// under a read lock of the key file, so each write of a process that follows
// the backup (BackupFollower) either lands before its block is copied or is
// mirrored into the copy.  The copy is made in the backup folder, where
// those processes find it, and renamed to DEST at the end.
bool backup_key_file(const BackupRequest& request, std::string* message) {
  RepositoryView& view = *request.view;
  const int32_t file_set = request.file_set;
  const std::string copy = backup_copy_path(view, file_set);
  const std::string dest = !request.dest.empty()
                               ? request.dest
                               : copy.substr(0, copy.size() - std::string(".copying").size());
  auto lock = [&]() {
    const StatusCode status = xolsys_lock_archives2(request.rep, kModuleBackup);
    if (status != 0) *message = "archives lock: " + status_text(status);
    return status == 0;
  };
  auto unlock = [&]() { xolsys_unlock_archives(request.rep); };
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path(), made);
  // The copy stays locked while this backup runs: a copy nobody holds is
  // what a backup that died left.
  const int copy_fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (copy_fd < 0) {
    *message = "cannot create the copy " + copy;
    return false;
  }
  if (xol::platform::flock_retry(copy_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(copy_fd);
    *message = "a backup of file set " + std::to_string(file_set + 1) + " runs already";
    return false;
  }
  RepositoryRecord* record = view.record;
  if (!lock()) {
    ::close(copy_fd);
    return false;
  }
  bool other = record->backup_active == 1 && record->backup_fileset != file_set;
  unlock();
  if (other && !backup_is_live(view, record->backup_fileset)) {
    // A backup of another file set that died: its marks are taken over.
    other = false;
  }
  if (other) {
    ::close(copy_fd);
    *message = "a backup of file set " + std::to_string(record->backup_fileset + 1) +
               " of this repository runs; one file set at a time";
    return false;
  }
  xol::platform::take_access_of(request.key_fd, copy_fd);
  ::ftruncate(copy_fd, 0);
  std::vector<unsigned char> block(kBackupBlock);
  bool copied = true;
  std::int64_t size = 0;
  const bool progress = ::isatty(2) == 1;
  catch_interrupts();
  for (std::int32_t b = 0;; ++b) {
    if (!lock()) {
      ::close(copy_fd);
      return false;
    }
    if (vyr_lockf_read(request.key_fd) != 0) {
      copied = false;
    } else {
      if (b == 0) {
        record->backup_fileset = file_set;
        record->backup_blocks = 0;
        __atomic_store_n(&record->backup_active, 1, __ATOMIC_RELEASE);
      }
      size = vyr_lseek64(request.key_fd, 0, 0, 2);
      const std::int64_t at = static_cast<std::int64_t>(b) * kBackupBlock;
      const long n = xol::platform::file_pread(request.key_fd, block.data(), block.size(), at);
      copied = n >= 0 && (n == 0 || xol::platform::file_pwrite(copy_fd, block.data(),
                                                               static_cast<std::size_t>(n),
                                                               at) == n);
      record->backup_blocks = b;
      const bool last = !copied || at + kBackupBlock >= size || interrupted();
      if (last) __atomic_store_n(&record->backup_active, 0, __ATOMIC_RELEASE);
      vyr_unlockf(request.key_fd);
      unlock();
      if (progress) draw_progress(static_cast<std::size_t>(std::min(at + kBackupBlock, size)),
                                  static_cast<std::size_t>(size));
      if (last) break;
      if (request.pause_ms > 0) vyr_nap(request.pause_ms * 1000);
      continue;
    }
    unlock();
    break;
  }
  if (progress) std::fprintf(stderr, "\n");
  const bool synced = copied && xol::platform::file_sync_data(copy_fd) == 0;
  ::close(copy_fd);
  if (interrupted() || !synced) {
    ::unlink(copy.c_str());
    *message = interrupted() ? "interrupted; no copy kept" : "cannot write the copy " + copy;
    return false;
  }
  if (::rename(copy.c_str(), dest.c_str()) != 0 && (errno != EXDEV || !copy_file(copy, dest))) {
    *message = "cannot move the copy " + copy + " to " + dest;
    return false;
  }
  *message = "backup of file set " + std::to_string(file_set + 1) + " done: " +
             std::to_string(size) + " bytes in " + dest;
  return true;
}

}  // namespace xoltool
