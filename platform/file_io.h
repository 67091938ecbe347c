// File system calls of both libraries.  Every read, write and lock on a
// descriptor goes through here, so tests can make a chosen call fall short
// (fault injection) without touching the callers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace xol::platform {

// A fault hook sees each read or write before it happens and returns how many
// of the requested bytes may move; a value below `count` makes the call fall
// short after moving that many bytes (0 or -1: nothing moves, the call fails).
// Install nullptr to remove it.  Not thread-safe against concurrent installs.
using IoFaultHook = long (*)(int fd, std::size_t count, std::int64_t offset);
void set_write_fault_hook(IoFaultHook hook);
void set_read_fault_hook(IoFaultHook hook);

// open(2), lseek(2) and close(2); -1 with errno on failure.
int file_open(const char* native_path, int flags, unsigned mode);
std::int64_t file_seek(int fd, std::int64_t offset, int whence);
// close(2), telling the close observer first.
int file_close(int fd);

// Sees the device and inode of every file file_close is about to close, so
// that what is kept per file (the key files' mappings) can let go.  One
// observer; nullptr removes it.
using CloseObserver = void (*)(std::uint64_t device, std::uint64_t inode);
void set_close_observer(CloseObserver observer);

// Sees the byte-range locks range_lock and range_unlock take and let go of,
// so that what is kept per locked file (a key file's change counter and the
// queue of those waiting for its writer) can follow each hold.  One
// observer; nullptr removes it.  Any member may be nullptr.
struct LockObserver {
  // Before a waiting lock is asked of the kernel: may wait a bounded while,
  // so that others queued for the file go first.  For a shared lock, true
  // sends the reader to wait_queued at once (writers are waiting).
  bool (*before_lock)(int fd, bool exclusive);
  // A waiting lock found the file locked by another: waits in the
  // observer's own queue and takes the lock with range_try_lock; returns 0
  // when it holds the lock then, or an errno value (the kernel's wait takes
  // over on EAGAIN).
  int (*wait_queued)(int fd, bool exclusive, std::int64_t start, std::int64_t length);
  // A waiting lock was asked for: taken when error is 0.
  void (*locked)(int fd, bool exclusive, int error);
  // Before the lock is released, and after.
  void (*unlocking)(int fd);
  void (*unlocked)(int fd);
};
void set_lock_observer(const LockObserver* observer);

// A descriptor number the platform layer has just opened (so that what was
// kept for an earlier file of that number goes) or is about to close.
using DescriptorObserver = void (*)(int fd);
void set_descriptor_observer(DescriptorObserver observer);

// Positioned and plain transfers; return bytes moved or -1 (errno set).
long file_pread(int fd, void* buffer, std::size_t count, std::int64_t offset);
long file_pwrite(int fd, const void* buffer, std::size_t count, std::int64_t offset);
long file_read(int fd, void* buffer, std::size_t count);
long file_write(int fd, const void* buffer, std::size_t count);

// Reserves the blocks of [offset, offset + length) without changing the
// file's size, so later writes there cannot meet a full disk.  0, or an errno
// value; EOPNOTSUPP where the file system cannot reserve (nothing is wrong).
int file_reserve(int fd, std::int64_t offset, std::int64_t length);

// Waits until fd's data is on the storage (fdatasync).  0, or an errno value.
int file_sync_data(int fd);

// Byte-range lock owned by the open file description (not the process), as
// Windows handle locks are.  `exclusive` selects a write lock; `wait` blocks
// until the range is free.  length 0 means "to the end and beyond".
// Returns 0, or an errno value.  In a forked child, a descriptor inherited
// from the parent first gets a description of its own, so the call never
// changes the parent's locks (platform/inherited_descriptors.h); when that is
// not possible the call fails with its reason and locks nothing.
int range_lock(int fd, bool exclusive, std::int64_t start, std::int64_t length, bool wait);
int range_unlock(int fd, std::int64_t start, std::int64_t length);
// Whether a shared lock of the whole file could be placed now, that is no
// other open file description holds a write lock on it (F_OFD_GETLK: nothing
// is locked).
bool range_unlocked_by_writers(int fd);
// One attempt at the lock, telling no observer (for the observer's own
// queue).  0, or an errno value (EAGAIN: held by another).
int range_try_lock(int fd, bool exclusive, std::int64_t start, std::int64_t length);

// flock(2), tried again when a signal interrupts it.  0, or -1 with errno.
int flock_retry(int fd, int operation);

// fchmod that keeps the file to its owner: read and write for the owner,
// read for group and others, never write for other accounts.  0 or errno.
int make_owner_writable(int fd);

// Gives `to` the group and the permission bits of `from` (less write for
// others), so a file that replaces another keeps its access.  0 or errno.
int take_access_of(int from, int to);

// take_access_of, and the owner of `from` too where this process may give
// it (root, or the owner itself): a file put in place of another (a
// compacted or restored key file) stays its owner's.  0 or errno; *owner_kept
// says whether `to` has the owner of `from`.
int take_ownership_of(int from, int to, bool* owner_kept);

// A temporary that stands in for `target` until it is complete is named
// "<target>.<pid>.XXXXXX" after the process that makes it, so that one a
// killed process left can be told from one a live process is writing.
// Removes those whose process is gone.
void remove_dead_temporaries(const std::string& target);

// Writes the folder holding `path` to the storage, so a name made, replaced
// or removed in it survives a power loss.  0, or -1 with errno.
int sync_folder_of(const std::string& path);

// A file the library writes whole (tune.dat, config.dat, XOLPOINTSHARE.dat).
// The bytes go to a new file in the same folder, created exclusively and
// owner-writable, which then replaces the file by rename.  Neither step
// follows a symlink: a link planted under the file's name is replaced, never
// written through, and readers see the old file or the new one, never half.
// The new file is named "<file>.<pid>.XXXXXX" after the process making it;
// each new FileRewrite first removes the ones whose process is gone, so a
// killed writer's leftover goes with the next rewrite of the file.
class FileRewrite {
 public:
  explicit FileRewrite(const char* native_path);
  ~FileRewrite();  // without commit: the new file goes, the old one stays
  FileRewrite(const FileRewrite&) = delete;
  FileRewrite& operator=(const FileRewrite&) = delete;
  // The new file's descriptor, or -1 when it could not be made (errno says
  // why).
  int fd() const { return fd_; }
  // The new file's name until commit.
  const std::string& temporary() const { return temporary_; }
  // Closes the new file and renames it over the old one.  `durable` first
  // writes the new file's bytes to storage and then the folder's entry, so a
  // power loss leaves the old file or the whole new one.
  bool commit(bool durable = false);

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace xol::platform
