// Descriptor files of the common runtime: open with the historian's flags
// and logical names, and reads, writes and seeks that are the kernel's own,
// so a descriptor behaves the same whether libvyr or the caller moves it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/file_io.h"
#include "platform/path_length.h"
#include "vyr.h"
#include "vyr/names.h"

namespace {

int native_flags(int flags) {
  int native = (flags & VYR_O_RDWR) ? O_RDWR : (flags & VYR_O_WRONLY) ? O_WRONLY : O_RDONLY;
  if (flags & VYR_O_APPEND) native |= O_APPEND;
  if (flags & VYR_O_CREAT) native |= O_CREAT;
  if (flags & VYR_O_TRUNC) native |= O_TRUNC;
  return native | O_CLOEXEC;
}

}  // namespace

extern "C" {

int vyr_openf(const char* path, int flags, int mode) {
  if (path == nullptr) return -1;
  // Paths are 255 characters at most: a longer one is refused, never cut to
  // name another file.
  const std::string native = xol::vyr::native_form(xol::vyr::expand_logical(path));
  if (!xol::platform::path_fits(native)) return -1;
  // A created file is never writable by other accounts, whatever the caller's
  // mode (historian callers pass 0666) and the umask.
  return xol::platform::file_open(native.c_str(), native_flags(flags),
                                  static_cast<unsigned>(mode) & ~unsigned{S_IWOTH});
}

int vyr_readf(int fd, void* buffer, int count) {
  if (count < 0) return -1;
  long n = xol::platform::file_read(fd, buffer, static_cast<std::size_t>(count));
  return n < 0 ? -1 : static_cast<int>(n);
}

int vyr_writef(int fd, const void* buffer, int count) {
  if (count < 0) return -1;
  long n = xol::platform::file_write(fd, buffer, static_cast<std::size_t>(count));
  return n < 0 ? -1 : static_cast<int>(n);
}

int64_t vyr_lseek64(int fd, uint32_t offset_low, int32_t offset_high, int whence) {
  std::int64_t offset = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset_high)) << 32) | offset_low);
  return xol::platform::file_seek(fd, offset, whence);
}

int vyr_lseekf(int fd, int32_t offset, int whence) {
  int64_t result = vyr_lseek64(fd, static_cast<uint32_t>(offset), offset < 0 ? -1 : 0, whence);
  return result > INT_MAX ? -1 : static_cast<int>(result);
}

int vyr_closef(int fd) { return xol::platform::file_close(fd); }

int vyr_lockf_read(int fd) { return xol::platform::range_lock(fd, false, 0, 0, true); }
int vyr_lockf_write(int fd) { return xol::platform::range_lock(fd, true, 0, 0, true); }
int vyr_unlockf(int fd) { return xol::platform::range_unlock(fd, 0, 0); }

}  // extern "C"
