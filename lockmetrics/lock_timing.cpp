// Recording a measured lock: its wait at acquisition, its hold at release.
// A measured lock costs two counter reads and its unlock one; nothing is
// allocated and no other lock is taken: a process's counter record of a lock
// is written only while that process holds the lock.
#include "lockmetrics/lock_timing.h"

#include "lockmetrics/process_state.h"
#include "lockmetrics/tick_math.h"
#include "locks/lock_timing.h"

namespace xol::lockmetrics {

using locks::g_timing;

namespace {

inline bool measured_block(int block) { return block >= 0 && block < g_timing.blocks; }

}  // namespace

void record_acquisition(int block, std::int64_t start, std::int32_t module, bool module_given) {
  if (!measured_block(block)) return;
  const std::int64_t now = platform::counter_now();
  g_timing.stamps[block] = now;
  LockCounters* record = counters_of(block, g_state.table_index);
  // Without a start value collection was switched on during the wait.
  if (start != 0) {
    const std::int64_t wait = ticks_to_micros(now - start - g_state.overhead, g_state.frequency);
    const int bucket = choose_bucket(header().buckets, wait);
    record->buckets[bucket].wait_count++;
    record->total_wait += wait;
  }
  record->current_module = module_given ? module : 0;
  if (module_given && module >= 1000 && module < 1600) record->module_counts[module - 1000]++;
}

void record_release(int block) {
  // The inline step checked the block and found a stamp.
  const std::int64_t stamp = g_timing.stamps[block];
  const std::int64_t now = platform::counter_now();
  const std::int64_t hold = ticks_to_micros(now - stamp - g_state.overhead, g_state.frequency);
  LockCounters* record = counters_of(block, g_state.table_index);
  const int bucket = choose_bucket(header().buckets, hold);
  record->buckets[bucket].hold_count++;
  record->total_hold += hold;
  if (hold > record->longest_hold) {
    // The field holds 32 bits; a longer hold (over 35 minutes) is kept as the
    // largest value it can show rather than wrapped into a small or negative one.
    record->longest_hold = hold > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(hold);
    record->longest_hold_module = record->current_module;
  }
  record->current_module = 0;
  g_timing.stamps[block] = 0;
}

}  // namespace xol::lockmetrics
