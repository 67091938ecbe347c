// Descriptor files of the common runtime.
//
// libvyr keeps, per descriptor, the position that the last absolute seek set.
// A read or write after such a seek becomes one pread or pwrite at that
// position instead of an lseek plus a read: the B-tree reads every node with
// "seek, then read", and the spare system call would double its cost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/file_io.h"
#include "vyr.h"

namespace {

constexpr int kTrackedDescriptors = 4096;
constexpr std::int64_t kKernelPosition = -1;  // the kernel's offset is current
constexpr std::int64_t kAppendOnly = -2;      // append mode: never track

std::atomic<std::int64_t> positions[kTrackedDescriptors];

bool tracked_slot(int fd) { return fd >= 0 && fd < kTrackedDescriptors; }

std::int64_t position_of(int fd) {
  return tracked_slot(fd) ? positions[fd].load(std::memory_order_relaxed) : kKernelPosition;
}

void set_position(int fd, std::int64_t value) {
  if (tracked_slot(fd)) positions[fd].store(value, std::memory_order_relaxed);
}

int native_flags(int flags) {
  int native = (flags & VYR_O_RDWR) ? O_RDWR : (flags & VYR_O_WRONLY) ? O_WRONLY : O_RDONLY;
  if (flags & VYR_O_APPEND) native |= O_APPEND;
  if (flags & VYR_O_CREAT) native |= O_CREAT;
  if (flags & VYR_O_TRUNC) native |= O_TRUNC;
  return native | O_CLOEXEC;
}

// Moves count bytes at the remembered position, or at the kernel's offset.
template <typename Transfer, typename Plain>
int transfer(int fd, int count, Transfer positioned, Plain plain) {
  if (count < 0) return -1;
  std::int64_t pos = position_of(fd);
  long n;
  if (pos >= 0) {
    n = positioned(pos);
    if (n > 0) set_position(fd, pos + n);
  } else {
    n = plain();
  }
  return n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace

extern "C" {

int vyr_openf(const char* path, int flags, int mode) {
  if (path == nullptr) return -1;
  char native[256];
  vyr_win_convert_path(vyr_get_logical(path), native);
  // A created file is never writable by other accounts, whatever the caller's
  // mode (historian callers pass 0666) and the umask.
  int fd = ::open(native, native_flags(flags), static_cast<mode_t>(mode) & ~mode_t{S_IWOTH});
  if (fd >= 0) set_position(fd, (flags & VYR_O_APPEND) ? kAppendOnly : kKernelPosition);
  return fd;
}

int vyr_readf(int fd, void* buffer, int count) {
  return transfer(
      fd, count,
      [&](std::int64_t pos) { return xol::platform::file_pread(fd, buffer, count, pos); },
      [&] { return xol::platform::file_read(fd, buffer, count); });
}

int vyr_writef(int fd, const void* buffer, int count) {
  return transfer(
      fd, count,
      [&](std::int64_t pos) { return xol::platform::file_pwrite(fd, buffer, count, pos); },
      [&] { return xol::platform::file_write(fd, buffer, count); });
}

int64_t vyr_lseek64(int fd, uint32_t offset_low, int32_t offset_high, int whence) {
  std::int64_t offset = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset_high)) << 32) | offset_low);
  std::int64_t pos = position_of(fd);
  if (pos != kAppendOnly && tracked_slot(fd)) {
    if (whence == SEEK_SET && offset >= 0) {
      set_position(fd, offset);
      return offset;
    }
    if (whence == SEEK_CUR && pos >= 0) {
      if (offset > INT64_MAX - pos || pos + offset < 0) {
        errno = EINVAL;
        return -1;
      }
      set_position(fd, pos + offset);
      return pos + offset;
    }
  }
  off_t result = ::lseek(fd, offset, whence);
  if (result >= 0 && pos != kAppendOnly) set_position(fd, kKernelPosition);
  return result;
}

int vyr_lseekf(int fd, int32_t offset, int whence) {
  int64_t result = vyr_lseek64(fd, static_cast<uint32_t>(offset), offset < 0 ? -1 : 0, whence);
  return result > INT_MAX ? -1 : static_cast<int>(result);
}

int vyr_closef(int fd) {
  set_position(fd, kKernelPosition);
  return ::close(fd);
}

int vyr_lockf_read(int fd) { return xol::platform::range_lock(fd, false, 0, 0, true); }
int vyr_lockf_write(int fd) { return xol::platform::range_lock(fd, true, 0, 0, true); }
int vyr_unlockf(int fd) { return xol::platform::range_unlock(fd, 0, 0); }

}  // extern "C"
