#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace xol::platform {
namespace {
std::atomic<CounterHook> counter_hook{nullptr};
}

std::int64_t counter_now() {
  if (CounterHook h = counter_hook.load(std::memory_order_relaxed)) return h();
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kCounterFrequency + ts.tv_nsec;
}

std::int64_t counter_frequency() { return kCounterFrequency; }

void set_counter_hook(CounterHook hook) { counter_hook.store(hook); }

}  // namespace xol::platform
