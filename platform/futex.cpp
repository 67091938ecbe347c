/*
 * Makes the raw futex system call and drops its result, so a wake, a timeout, a signal and an
 * already changed word all look alike to the caller.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace xol::platform {

void futex_wait(const std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns) {
  struct timespec limit {};
  struct timespec* relative = nullptr;
  if (timeout_ns >= 0) {
    // The kernel rejects nanoseconds of a full second or more, so 2500000000 is split into 2 s and
    // 500000000 ns.
    limit.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    limit.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    relative = &limit;
  }
  // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes.
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, relative, nullptr, 0);
}

void futex_wake_all(const std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace xol::platform
