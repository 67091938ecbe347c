#include "tools/keys/key_backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/directory.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"

namespace xoltool {

namespace {

constexpr ModuleId kModuleBackup = 1064;  // xol_backup

std::string backup_folder(const RepositoryView& view) {
  const RepositoryRecord record = read_record(view);
  std::string folder = native_path(field_text(record.backup_path, sizeof record.backup_path));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Whether a live backup holds the lock file open as fd.
bool held_by_live_backup(int fd) {
  if (xol::platform::flock_retry(fd, LOCK_SH | LOCK_NB) != 0) return true;
  xol::platform::flock_retry(fd, LOCK_UN);
  return false;
}

// The lock file's pid and copy path; false when it holds none.
bool read_lock_file(int fd, std::int32_t* pid, std::string* copy) {
  char text[4200];
  const long n = xol::platform::file_pread(fd, text, sizeof text, 0);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof text || text[n - 1] != '\n') return false;
  const std::string all(text, static_cast<std::size_t>(n) - 1);
  const std::size_t line = all.find('\n');
  if (line == std::string::npos || line == 0 || line + 1 >= all.size()) return false;
  return parse_int32(all.substr(0, line), pid) && *pid > 0 &&
         !(*copy = all.substr(line + 1)).empty();
}

// Whether the backup of that file set runs: its task holds the lock file.
bool backup_is_live(const RepositoryView& view, int32_t file_set) {
  const int fd =
      ::open(backup_lock_path(view, file_set).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool live = held_by_live_backup(fd);
  ::close(fd);
  return live;
}

// pwrite of all `count` bytes; false with errno set.
bool write_all(int fd, const unsigned char* data, std::size_t count, std::int64_t at) {
  while (count > 0) {
    const long n = xol::platform::file_pwrite(fd, data, count, at);
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

std::string reason(int error) { return std::strerror(error); }

// Opens and flocks the lock file of a backup, held while it runs: a lock
// file nobody holds is what a backup that died left.  Writers trust a copy
// only when it has the lock file's owner, so one of another account is
// replaced by one of this backup's own.  -1 with the reason in *why.
int take_lock_file(const std::string& path, const std::string& set_name, std::string* why) {
  for (int tries = 0; tries < 8; ++tries) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why = "cannot open the backup's lock file " + path + ": " + reason(errno);
      return -1;
    }
    if (xol::platform::flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      *why = "a backup of " + set_name + " runs already";
      return -1;
    }
    struct stat held {
    }, named{};
    const bool same = ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                      held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    if (same && held.st_uid == ::geteuid()) return fd;
    // Another backup replaced it meanwhile, or it is another account's.
    if (same && ::unlink(path.c_str()) != 0) {
      *why =
          "cannot replace the backup's lock file " + path + " of another account: " + reason(errno);
      ::close(fd);
      return -1;
    }
    ::close(fd);
  }
  *why = "the backup's lock file " + path + " keeps being replaced";
  return -1;
}

}  // namespace

std::string backup_lock_path(const RepositoryView& view, int32_t file_set) {
  return backup_folder(view) + "fileset" + std::to_string(file_set + 1) + "-backup.lock";
}

std::string standard_backup_path(const RepositoryView& view, int32_t file_set) {
  return backup_folder(view) + "fileset" + std::to_string(file_set + 1) + "-keys.dat";
}

void BackupFollower::stop() {
  if (copy_fd_ < 0) return;
  xol_btree_backup_info(nullptr, -1, -1);
  ::close(copy_fd_);
  copy_fd_ = -1;
  copy_path_.clear();
}

void BackupFollower::follow(RepositoryView* view, int32_t file_set) {
  RepositoryRecord* record = view != nullptr ? view->record : nullptr;
  if (record == nullptr || record->backup_active != 1 || record->backup_fileset != file_set) {
    stop();
    return;
  }
  const int lock = ::open(backup_lock_path(*view, file_set).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (lock < 0) {
    stop();
    return;
  }
  std::int32_t pid = 0;
  std::string copy;
  struct stat lock_stat {};
  if (!held_by_live_backup(lock)) {
    // The backup that marked the record is gone: nothing copies any more.
    __atomic_store_n(&record->backup_active, 0, __ATOMIC_RELEASE);
    stop();
  } else if (!read_lock_file(lock, &pid, &copy) || ::fstat(lock, &lock_stat) != 0 ||
             xol::platform::query_process(pid) == xol::platform::ProcessQuery::no_such_process) {
    stop();  // a backup between its lock and its first block
  } else if (copy_fd_ < 0 || copy != copy_path_) {
    stop();
    // Only the backup's own new file: a regular file with one name, owned by
    // whoever holds the lock file, so that the lock file cannot turn this
    // process's writes onto another account's file.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_uid == lock_stat.st_uid) {
      copy_fd_ = fd;
      copy_path_ = copy;
      xol_btree_backup_info(view, file_set, copy_fd_);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ::close(lock);
}

// Copies the key file 64 KiB block by block while writers go on.  Every
// block is copied, and the progress moved on, under a lock of the key file,
// so each write of a process that follows the backup (BackupFollower) either
// lands before its block is copied or is mirrored into the copy.  The first
// block and the last ones are copied under the write lock, after a change a
// killed writer committed is completed (mirrored by this process's own
// hook): the copy is the file as it stood at that last hold.  The copy is a
// new file beside DEST, renamed over it once it is whole and on storage.
std::string backup_destination(const RepositoryView& view, int32_t file_set,
                               const std::string& given, std::string* message) {
  const std::string folder = backup_folder(view);
  std::string dest = !given.empty() ? given : standard_backup_path(view, file_set);
  // The backup folder holds every account's lock files and copies.
  if (const int error =
          given.empty() ? xol::platform::create_historian_directories(folder.c_str()) : 0;
      error != 0) {
    *message = "cannot create the backup folder " + folder + ": " + reason(error);
    return "";
  }
  // The rename would replace a link, never write through it; still, a name
  // that is not a regular file is most likely a mistake.
  struct stat at_dest {};
  if (::lstat(dest.c_str(), &at_dest) == 0 && !S_ISREG(at_dest.st_mode)) {
    *message = dest +
               (S_ISDIR(at_dest.st_mode) ? " is a folder"
                                         : " is not a regular file (a symbolic link or device)") +
               "; name the copy's file itself";
    return "";
  }
  return dest;
}

bool backup_key_file(const BackupRequest& request, std::string* message) {
  RepositoryView& view = *request.view;
  RepositoryRecord* record = view.record;
  const int32_t file_set = request.file_set;
  const std::string set_name = "file set " + std::to_string(file_set + 1);
  const std::string folder = backup_folder(view);
  const std::string lock_path = backup_lock_path(view, file_set);
  // The backup folder holds every account's lock files and copies.
  if (const int error = xol::platform::create_historian_directories(folder.c_str()); error != 0) {
    *message = "cannot create the backup folder " + folder + ": " + reason(error);
    return false;
  }
  const std::string dest = backup_destination(view, file_set, request.dest, message);
  if (dest.empty()) return false;
  const int lock_fd = take_lock_file(lock_path, set_name, message);
  if (lock_fd < 0) return false;
  // Every member of the key file's group may back it up, and its writers
  // read this file.
  xol::platform::take_access_of(request.key_fd, lock_fd);
  auto lock = [&]() {
    const StatusCode status = xolsys_lock_archives2(request.rep, kModuleBackup);
    if (status != 0) *message = "archives lock: " + status_text(status);
    return status == 0;
  };
  auto unlock = [&]() { xolsys_unlock_archives(request.rep); };
  auto end_backup = [&](const std::string& why) {
    xol_btree_backup_info(nullptr, -1, -1);
    if (!why.empty()) *message = why;
    ::ftruncate(lock_fd, 0);
    ::close(lock_fd);
    return false;
  };
  if (!lock()) return end_backup("");
  const int32_t marked = record->backup_fileset;
  const bool other = record->backup_active == 1 && marked != file_set;
  unlock();
  // A backup of another file set that died leaves marks this one takes over.
  if (other && backup_is_live(view, marked))
    return end_backup("a backup of file set " + std::to_string(marked + 1) +
                      " of this repository runs; one file set at a time");

  xol::platform::FileRewrite copy(dest.c_str());
  if (copy.fd() < 0)
    return end_backup("cannot create the copy beside " + dest + ": " + reason(errno));
  xol::platform::take_access_of(request.key_fd, copy.fd());
  const std::string where =
      std::to_string(xol::platform::current_process_id()) + "\n" + copy.temporary() + "\n";
  if (::ftruncate(lock_fd, 0) != 0 ||
      !write_all(lock_fd, reinterpret_cast<const unsigned char*>(where.data()), where.size(), 0))
    return end_backup("cannot write the backup's lock file " + lock_path + ": " + reason(errno));
  // This process's own writes (completing a killed writer's change) reach
  // the copy like every writer's.
  xol_btree_backup_info(&view, file_set, copy.fd());

  std::vector<unsigned char> block(kBackupBlock);
  const bool progress = progress_wanted();
  std::string failure;
  std::int64_t size = 0;
  catch_interrupts();
  for (std::int32_t b = 0; failure.empty(); ++b) {
    const std::int64_t at = static_cast<std::int64_t>(b) * kBackupBlock;
    // The file only grows: a block short of the end now is short of it
    // under the lock too.
    const bool finishing = vyr_lseek64(request.key_fd, 0, 0, 2) <= at + kBackupBlock;
    const bool settling = b == 0 || finishing;
    if (!lock()) {
      failure = *message;
      break;
    }
    const bool exclusive = settling && request.writable;
    if ((exclusive ? vyr_lockf_write(request.key_fd) : vyr_lockf_read(request.key_fd)) != 0) {
      failure = "cannot lock the key file: " + reason(errno);
      __atomic_store_n(&record->backup_active, 0, __ATOMIC_RELEASE);
      unlock();
      break;
    }
    if (settling && request.settle) failure = request.settle(request.key_fd, request.writable);
    if (failure.empty() && b == 0) {
      record->backup_fileset = file_set;
      record->backup_blocks = 0;
      __atomic_store_n(&record->backup_active, 1, __ATOMIC_RELEASE);
    }
    // One block, or when finishing every block to the end, as nobody else
    // writes meanwhile.
    for (std::int64_t from = at; failure.empty();) {
      size = vyr_lseek64(request.key_fd, 0, 0, 2);
      const long n = xol::platform::file_pread(request.key_fd, block.data(), block.size(), from);
      if (n < 0) {
        failure = "cannot read the key file: " + reason(errno);
      } else if (n > 0 && !write_all(copy.fd(), block.data(), static_cast<std::size_t>(n), from)) {
        failure = "cannot write the copy " + copy.temporary() + ": " + reason(errno);
      }
      record->backup_blocks = static_cast<std::int32_t>(from / kBackupBlock);
      from += kBackupBlock;
      if (!finishing || from >= size) break;
    }
    if (finishing || !failure.empty() || interrupted())
      __atomic_store_n(&record->backup_active, 0, __ATOMIC_RELEASE);
    vyr_unlockf(request.key_fd);
    unlock();
    if (progress && failure.empty())
      draw_progress(static_cast<std::size_t>(finishing ? size : std::min(at + kBackupBlock, size)),
                    static_cast<std::size_t>(size));
    if (finishing) break;
    if (interrupted()) failure = "interrupted; no copy kept";
    if (failure.empty() && request.pause_ms > 0) vyr_nap(request.pause_ms * 1000);
  }
  if (progress) end_progress();
  end_backup("");
  if (!failure.empty()) {
    *message = failure;
    return false;  // the copy's file goes with `copy`
  }
  if (!copy.commit(true)) {
    *message = "cannot put the copy in place of " + dest + ": " + reason(errno);
    return false;
  }
  *message = "backup of " + set_name + " done: " + std::to_string(size) + " bytes in " + dest;
  return true;
}

bool backup_running(const RepositoryView& view, int32_t file_set) {
  return backup_is_live(view, file_set);
}

}  // namespace xoltool
