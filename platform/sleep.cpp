/*
 * Pauses the calling thread through nanosleep, unless an installed hook takes the call instead.
 */
#include "platform/sleep.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace xol::platform {
namespace {
std::atomic<SleepHook> sleep_hook{nullptr};
}

void sleep_microseconds(std::int64_t microseconds) {
  if (SleepHook h = sleep_hook.load(std::memory_order_relaxed)) {
    h(microseconds);
    return;
  }
  if (microseconds <= 0) return;
  // For example, 1500000 becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(microseconds / 1000000),
              static_cast<long>(microseconds % 1000000) * 1000};
  // An interrupting signal leaves the unslept rest in ts, so the next round sleeps only that.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void yield_thread() { ::sched_yield(); }

void set_sleep_hook(SleepHook hook) { sleep_hook.store(hook); }

}  // namespace xol::platform
