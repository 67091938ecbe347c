/*
 * Wraps the POSIX calls for descriptors, byte-range locks and whole-file replacement, adding test
 * hooks, observers and I/O recording around them. Reads and writes first ask a fault hook how many
 * bytes may move. Range locks pass through an optional observer that can queue waiters itself. A
 * rewrite fills a temporary beside the target, and commit renames it into place; a rewrite that is
 * not committed leaves the target alone. Hooks and observers are process-wide atomics, null when
 * unset, so they can be changed while other threads do I/O.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/inherited_descriptors.h"
#include "platform/io_record.h"
#include "platform/process.h"
#include "platform/side_file.h"
#include "platform/temporaries.h"

namespace xol::platform {
namespace {

std::atomic<IoFaultHook> write_hook{nullptr};
std::atomic<IoFaultHook> read_hook{nullptr};

// Applies a hook's verdict: the number of bytes to move, or -1 to fail.
long allowed(std::atomic<IoFaultHook>& hook, int fd, std::size_t count, std::int64_t offset) {
  IoFaultHook h = hook.load(std::memory_order_relaxed);
  if (h == nullptr) return static_cast<long>(count);
  long n = h(fd, count, offset);
  // With a count of 100, a verdict of 40 moves 40 bytes, 250 is cut to 100, and any negative value
  // becomes -1.
  if (n < 0 || static_cast<std::size_t>(n) >= count) return n < 0 ? -1 : static_cast<long>(count);
  return n;
}

}  // namespace

// Removes the leftovers of rewrites whose process has ended. A name that does not fit the pattern
// exactly, or whose process may still exist, is left alone.
void remove_dead_temporaries(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::int32_t self = current_process_id();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // <prefix><pid>.<six characters>
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t dot = name.find('.', prefix.size());
    // For the target a.txt the prefix has 6 characters; in a.txt.123.abcdef the second dot is at 9
    // and the size is 16, which is 9 + 7.
    if (dot == std::string::npos || dot == prefix.size() || dot - prefix.size() > 9 ||
        name.size() != dot + 7)
      continue;
    std::int32_t pid = 0;
    bool number = true;
    for (std::size_t i = prefix.size(); i < dot; ++i) {
      number = number && name[i] >= '0' && name[i] <= '9';
      pid = pid * 10 + (name[i] - '0');
    }
    if (!number || pid <= 0 || pid == self) continue;
    // Only a definite answer that the process is gone allows removal; any other result counts as
    // alive.
    if (query_process(pid) != ProcessQuery::no_such_process) continue;
    const std::string path = folder + name;
    if (temporary_held(path)) continue;  // a maker of another PID namespace
    // lstat does not follow a symlink, so a link with a matching name is not a regular file here
    // and stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      recorded_unlink(path.c_str(), ::unlink(path.c_str()));
  }
  ::closedir(dir);
}

void set_write_fault_hook(IoFaultHook hook) { write_hook.store(hook); }
void set_read_fault_hook(IoFaultHook hook) { read_hook.store(hook); }

std::int64_t file_seek(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}

namespace {
std::atomic<CloseObserver> close_observer{nullptr};
std::atomic<const LockObserver*> lock_observer{nullptr};
std::atomic<DescriptorObserver> descriptor_observer{nullptr};

// Runs after a successful open and before a close; the observer gets only the number, not which of
// the two it was.
void tell_descriptor(int fd) {
  if (DescriptorObserver observer = descriptor_observer.load(std::memory_order_relaxed))
    observer(fd);
}
}  // namespace

void set_close_observer(CloseObserver observer) { close_observer.store(observer); }
void set_lock_observer(const LockObserver* observer) { lock_observer.store(observer); }
void set_descriptor_observer(DescriptorObserver observer) { descriptor_observer.store(observer); }

int file_open(const char* native_path, int flags, unsigned mode) {
  const int fd =
      recorded_open(::open(native_path, flags, static_cast<mode_t>(mode)), native_path, flags);
  if (fd >= 0) tell_descriptor(fd);
  return fd;
}

// The bookkeeping comes before the close: afterwards the identity can no longer be read from fd,
// and another thread may already have been given the same number.
int file_close(int fd) {
  if (CloseObserver observer = close_observer.load(std::memory_order_relaxed)) {
    FileIdentity id;
    if (file_identity(fd, &id)) observer(id.device, id.inode);
  }
  tell_descriptor(fd);
  forget_inherited(fd);
  return ::close(fd);
}

// A hook can shorten the transfer, which the caller sees as an ordinary short read, or fail it
// with EIO without reaching the kernel.
long file_pread(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  long n = allowed(read_hook, fd, count, offset);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, static_cast<std::size_t>(n), offset);
}

long file_pwrite(int fd, const void* buffer, std::size_t count, std::int64_t offset) {
  long n = allowed(write_hook, fd, count, offset);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return recorded_write(fd, buffer, offset,
                        ::pwrite(fd, buffer, static_cast<std::size_t>(n), offset));
}

// Offset -1 tells the hook that the transfer uses the descriptor's own file position.
long file_read(int fd, void* buffer, std::size_t count) {
  long n = allowed(read_hook, fd, count, -1);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buffer, static_cast<std::size_t>(n));
}

long file_write(int fd, const void* buffer, std::size_t count) {
  long n = allowed(write_hook, fd, count, -1);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return recorded_write(fd, buffer, -1, ::write(fd, buffer, static_cast<std::size_t>(n)));
}

// Allocates the blocks but leaves the file size as it is. Returns 0 or the errno value, not -1.
int file_reserve(int fd, std::int64_t offset, std::int64_t length) {
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int file_sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  record_sync(fd);
  return 0;
}

namespace {

// These locks belong to the open file description, so closing another descriptor of the same file
// does not drop them. A length of 0 reaches to the end of the file, however far it grows. Returns
// 0 or the errno; without wait, a conflict gives EAGAIN or EACCES.
int set_range_lock(int fd, short type, std::int64_t start, std::int64_t length, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // required for open-file-description locks
  const int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  while (::fcntl(fd, cmd, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int range_lock(int fd, bool exclusive, std::int64_t start, std::int64_t length, bool wait) {
  if (int error = own_description(fd); error != 0) return error;
  // Loaded once, so that one call deals with a single observer even if another is set meanwhile.
  const LockObserver* observer = lock_observer.load(std::memory_order_acquire);
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  int error = 0;
  if (observer == nullptr || !wait) {
    error = set_range_lock(fd, type, start, length, wait);
    if (observer != nullptr && observer->locked != nullptr) observer->locked(fd, exclusive, error);
  } else {
    const bool queue = observer->before_lock != nullptr && observer->before_lock(fd, exclusive);
    // The lock is first asked for without waiting: the kernel's wait is not
    // fair (a writer that lets go and locks again at once always wins it,
    // and readers whose holds overlap keep a writer out), so one that finds
    // the file locked, or a reader that finds writers waiting, queues with
    // the observer, and the kernel waits only when the observer gives up.
    const bool observer_waits = observer->wait_queued != nullptr;
    // EAGAIN stands in for a refusal when before_lock asks to queue, so the kernel is not asked at
    // all. Without a wait_queued function the kernel does the waiting at once.
    error =
        queue && observer_waits ? EAGAIN : set_range_lock(fd, type, start, length, !observer_waits);
    if (observer_waits && (error == EAGAIN || error == EACCES)) {
      // A result of 0 is reported as a lock held with no further request here, so the observer
      // must have obtained the lock by then.
      error = observer->wait_queued(fd, exclusive, start, length);
      if (error == EAGAIN || error == EACCES) error = set_range_lock(fd, type, start, length, true);
    }
    if (observer->locked != nullptr) observer->locked(fd, exclusive, error);
  }
  return error;
}

// Probes with a read lock over the whole file, which only another description's write lock can
// block; readers go unnoticed. A failed query answers false, as if a writer held it.
bool range_unlocked_by_writers(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type == F_UNLCK;
}

// Goes straight to the kernel, without the observer calls that range_lock makes.
int range_try_lock(int fd, bool exclusive, std::int64_t start, std::int64_t length) {
  return set_range_lock(fd, exclusive ? F_WRLCK : F_RDLCK, start, length, false);
}

int range_unlock(int fd, std::int64_t start, std::int64_t length) {
  if (int error = own_description(fd); error != 0) return error;
  const LockObserver* observer = lock_observer.load(std::memory_order_acquire);
  if (observer != nullptr && observer->unlocking != nullptr) observer->unlocking(fd);
  const int error = set_range_lock(fd, F_UNLCK, start, length, false);
  // Called even when the unlock failed, so each unlocking call is paired with an unlocked one.
  if (observer != nullptr && observer->unlocked != nullptr) observer->unlocked(fd);
  return error;
}

// Unlike the range functions, this returns -1 and leaves the reason in errno.
int flock_retry(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int make_owner_writable(int fd) {
  return ::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) == 0 ? 0 : errno;
}

// Copies group and mode, without set-id bits and write access for others: 06666 becomes 0664. A
// group this account may not assign is passed over, and the mode is still set.
int take_access_of(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return errno;
  if (::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) return errno;
  return ::fchmod(to, st.st_mode & 07775 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) == 0 ? 0
                                                                                         : errno;
}

int take_ownership_of(int from, int to, bool* owner_kept) {
  struct stat st {};
  *owner_kept = false;
  if (::fstat(from, &st) != 0) return errno;
  // Changing the owner usually needs privilege; on EPERM the group alone is tried in
  // take_access_of.
  if (::fchown(to, st.st_uid, st.st_gid) == 0) {
    *owner_kept = true;
  } else if (errno != EPERM) {
    return errno;
  }
  // fchown clears the set-id bits; the mode is set after it.
  return take_access_of(from, to);
}

FileRewrite::FileRewrite(const char* native_path) : target_(native_path) {
  remove_dead_temporaries(target_);
  fd_ = make_temporary(target_, &temporary_);
  // A descriptor of -1 marks the failed rewrite: commit then returns false and the destructor has
  // nothing to undo.
  if (fd_ < 0) {
    temporary_.clear();
    return;
  }
  make_owner_writable(fd_);
}

// The name is still set unless the rename succeeded, so an abandoned or failed rewrite takes its
// temporary with it.
FileRewrite::~FileRewrite() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool FileRewrite::commit(bool durable) {
  if (fd_ < 0) return false;
  // Data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  const bool synced = !durable || ::fdatasync(fd_) == 0;
  const int sync_error = errno;
  // The temporary stays held through the rename: a rewrite in another PID
  // namespace must not take it for a leftover meanwhile.
  const int hold = ::dup(fd_);
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced) errno = sync_error;  // the caller reports the first failure
  // rename replaces the name itself: a symlink there is not followed.
  const bool renamed = synced && closed && ::rename(temporary_.c_str(), target_.c_str()) == 0;
  const int saved = errno;
  if (hold >= 0) ::close(hold);
  errno = saved;
  if (!renamed) return false;
  temporary_.clear();
  // The rename itself lasts through a crash only once the folder is synced. A false from here
  // means the target already has the new contents.
  return !durable || sync_folder_of(target_) == 0;
}

int sync_folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  // Kept because the close below may overwrite the errno that the caller reads after -1.
  const int saved = errno;
  if (rc == 0) record_folder_sync(fd);
  ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace xol::platform
