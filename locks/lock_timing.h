// The timing steps that the measured historian locks run: start just before
// the wait, acquisition just after it, release just before the mutex is let
// go.  Blocks are those of the lock-metrics segment: 0 the event queue, 1 the
// map table, r + 2 the archives of repository r.
//
// The locks only call the steps; what they record is the lock metrics'
// business (lockmetrics/), which fills g_timing when this process attaches
// to its segment, the recording functions included.  The checks that decide
// whether anything is measured are inline, so that a lock costs next to
// nothing more while the process is not collecting.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace xol::locks {

constexpr int kQueueBlock = 0;
constexpr int kMapBlock = 1;
constexpr int archives_block(std::int32_t repository) { return repository + 2; }

// What the inline checks read.  `mode` is the collection-mode word of the
// mapped segment while this process has an entry in its table, null
// otherwise; `stamps` holds one acquisition stamp per block (0: no measured
// acquisition pending); `acquired` and `released` record a measured lock,
// set before `mode` is.
struct TimingState {
  std::int32_t* mode = nullptr;
  std::int64_t* stamps = nullptr;
  std::int32_t blocks = 0;
  void (*acquired)(int block, std::int64_t start, std::int32_t module, bool module_given) = nullptr;
  void (*released)(int block) = nullptr;
};
extern TimingState g_timing;

inline bool timing_collecting() {
  std::int32_t* mode = g_timing.mode;
  // Other processes switch the mode at any moment.
  return mode != nullptr &&
         std::atomic_ref<std::int32_t>(*mode).load(std::memory_order_relaxed) == 1;
}

// Start step: the counter value when collecting, 0 otherwise.
inline std::int64_t timing_start() { return timing_collecting() ? platform::counter_now() : 0; }

// Acquisition step.  `module` is the caller's ModuleId for the variants that
// name one (`module_given`), else the holder is recorded as 0.
inline void timing_acquired(int block, std::int64_t start, std::int32_t module, bool module_given) {
  if (timing_collecting()) g_timing.acquired(block, start, module, module_given);
}

// Release step.  The mode is not consulted: a lock acquired while collecting
// is measured to its release even when collection was switched off meanwhile.
inline void timing_release(int block) {
  if (g_timing.mode != nullptr && block >= 0 && block < g_timing.blocks &&
      g_timing.stamps[block] > 0) {
    g_timing.released(block);
  }
}

}  // namespace xol::locks
