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
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/paths.h"
#include "platform/file_io.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::events {
namespace {

constexpr int kAttempts = 600;
constexpr std::int32_t kPauseMicroseconds = 1000000;
constexpr std::int32_t kLockNotObtained = 8;
constexpr std::int64_t kLockLength = 0x7FFFFFFF;

// The runtime's open-flag bits (its _O_ values) and their system forms.
// Binary mode (0x8000) is the only mode POSIX files have; the sharing mode is
// always deny-none here.  Bits without a system form are ignored.
struct FlagBit {
  std::int32_t runtime;
  int native;
};
constexpr FlagBit kFlagBits[] = {
    {0x0008, O_APPEND}, {0x0100, O_CREAT}, {0x0200, O_TRUNC}, {0x0400, O_EXCL}};

int native_flags(std::int32_t flags) {
  int native = (flags & 2) ? O_RDWR : (flags & 1) ? O_WRONLY : O_RDONLY;
  for (const FlagBit& bit : kFlagBits)
    if (flags & bit.runtime) native |= bit.native;
  return native | O_CLOEXEC;
}

void store(std::int32_t* error, int value) {
  if (error != nullptr) *error = value;
}

}  // namespace

std::int32_t open_file(const char* path, std::int32_t flags, std::int32_t mode,
                       std::int32_t* error) {
  if (path == nullptr) {
    store(error, EFAULT);
    return -1;
  }
  // The path is converted to its native form, and nothing else: a leading
  // $NAME is not a logical name here (the runtime's open would take it as
  // the file name it is).  A native form that does not fit the 256-byte
  // buffer would be cut and name another file: it is refused at once
  // instead of 600 times.
  char native[kPathCapacity] = {};
  if (!convert_path(path, native)) {
    store(error, ENAMETOOLONG);
    return -1;
  }
  // A created file is never writable by other accounts, whatever the mode.
  const unsigned permissions = static_cast<unsigned>(mode) & 0777 & ~unsigned{S_IWOTH};
  for (int attempt = 1;; ++attempt) {
    int fd = xol::platform::file_open(native, native_flags(flags), permissions);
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
