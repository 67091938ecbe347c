/*
 * Holds the process-wide hook that counter_now consults before reading CLOCK_MONOTONIC.
 */
#include "platform/clock.h"

namespace xol::platform {

std::atomic<CounterHook> g_counter_hook{nullptr};

void set_counter_hook(CounterHook hook) { g_counter_hook.store(hook); }

}  // namespace xol::platform
