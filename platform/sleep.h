// Sleeping, replaceable so that retry loops of up to 600 one-second pauses
// can be tested without waiting ten minutes.
#pragma once

#include <cstdint>

namespace xol::platform {

void sleep_microseconds(std::int64_t microseconds);

// Gives the processor to another runnable thread (sched_yield).
void yield_thread();

// One pause of a spin-wait: tells the processor this thread is waiting
// (x86 pause, Arm yield), costing a few nanoseconds and no system call.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A hook receives every pause instead of the real sleep; nullptr restores it.
using SleepHook = void (*)(std::int64_t microseconds);
void set_sleep_hook(SleepHook hook);

}  // namespace xol::platform
