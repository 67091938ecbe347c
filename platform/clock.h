// The performance counter: CLOCK_MONOTONIC in nanoseconds.
#pragma once

#include <cstdint>

namespace xol::platform {

constexpr std::int64_t kCounterFrequency = 1000000000;  // ticks per second

std::int64_t counter_now();
std::int64_t counter_frequency();

// Tests that need exact times replace the counter; nullptr restores it.
using CounterHook = std::int64_t (*)();
void set_counter_hook(CounterHook hook);

}  // namespace xol::platform
