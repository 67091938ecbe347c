// File opening and write locking with a fixed retry policy: up to 600
// attempts, one second apart (vyr_nap, which tests replace through
// xol::platform::set_sleep_hook).  Historian processes open and lock files
// that other historian processes hold at the same moment, so a failed attempt
// is retried whatever its cause.
//
// The open shares the file with every other process (POSIX opens never deny
// sharing; binary mode is the only mode there is).  The write lock is an
// exclusive, waiting lock on bytes 0 to 2147483646 owned by the open file
// description, as a Windows handle lock is: while another holder has any part
// of that range, the attempt itself waits; the retries cover attempts that
// fail.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_io.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::events {
namespace {

constexpr int kAttempts = 600;
constexpr std::int32_t kPauseMicroseconds = 1000000;
constexpr std::int32_t kLockNotObtained = 8;
constexpr std::int64_t kLockLength = 0x7FFFFFFF;
constexpr std::size_t kPathCapacity = 256;

// Open-flag bits of the runtime that the descriptor open does not know.
constexpr std::int32_t kBinaryFlag = 0x8000;

void store(std::int32_t* error, int value) {
  if (error != nullptr) *error = value;
}

}  // namespace

std::int32_t open_file(const char* path, std::int32_t flags, std::int32_t mode,
                       std::int32_t* error) {
  // A path whose native form does not fit the 256-byte buffer would be cut
  // and name another file: it is refused at once instead of 600 times.
  if (path == nullptr || std::strlen(path) >= kPathCapacity) {
    store(error, path == nullptr ? EFAULT : ENAMETOOLONG);
    return -1;
  }
  char native[kPathCapacity] = {};
  vyr_win_convert_path(path, native);
  if (std::strlen(native) >= kPathCapacity - 1) {
    store(error, ENAMETOOLONG);
    return -1;
  }
  flags |= kBinaryFlag;
  for (int attempt = 1;; ++attempt) {
    // vyr_openf keeps the descriptor's seek bookkeeping right for the
    // vyr_readf/vyr_writef calls that follow.
    int fd = vyr_openf(native, flags, mode);
    if (fd >= 0) return fd;
    store(error, errno);
    if (attempt == kAttempts) return fd;
    vyr_nap(kPauseMicroseconds);
  }
}

std::int32_t lock_file_write(std::int32_t fd, std::int32_t* error) {
  for (int attempt = 1;; ++attempt) {
    int failure = xol::platform::range_lock(fd, true, 0, kLockLength, true);
    if (failure == 0) return 0;
    // The system's reason for the failed attempt: EBADF for a descriptor that
    // is not open, as the runtime reports it, and the lock call's own error
    // otherwise (EDEADLK, ENOLCK, ...), which says more than a stale errno.
    store(error, failure);
    if (attempt == kAttempts) return kLockNotObtained;
    vyr_nap(kPauseMicroseconds);
  }
}

}  // namespace xol::events

extern "C" {

int32_t xol_openf(const char* path, int32_t flags, int32_t mode, int32_t* error) {
  return xol::events::open_file(path, flags, mode, error);
}

int32_t xol_lockf_write(int32_t fd, int32_t* error) {
  return xol::events::lock_file_write(fd, error);
}

}  // extern "C"
