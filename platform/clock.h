// The performance counter: CLOCK_MONOTONIC in nanoseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace xol::platform {

constexpr std::int64_t kCounterFrequency = 1000000000;  // ticks per second

// Tests that need exact times replace the counter; nullptr restores it.
using CounterHook = std::int64_t (*)();
void set_counter_hook(CounterHook hook);

// Inline: a measured lock reads the counter three times.
extern std::atomic<CounterHook> g_counter_hook;
inline std::int64_t counter_now() {
  if (CounterHook h = g_counter_hook.load(std::memory_order_relaxed)) return h();
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kCounterFrequency + ts.tv_nsec;
}

inline std::int64_t counter_frequency() { return kCounterFrequency; }

}  // namespace xol::platform
