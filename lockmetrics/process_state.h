// The lock-metrics state of this process: the segment it opened or created,
// its entry in the process table, the counter calibration and the
// acquisition stamps of the measured locks.  Process-wide and unguarded: one
// thread creates, opens and closes; the timing steps run on any thread but
// only ever touch the stamp of a lock that thread holds.
#pragma once

#include <cstdint>
#include <vector>

#include "lockmetrics/segment_layout.h"

namespace xol::platform {
struct NamedMapping;
}

namespace xol::lockmetrics {

struct ProcessState {
  platform::NamedMapping* mapping = nullptr;
  std::uint8_t* view = nullptr;
  std::uint64_t view_size = 0;
  std::int32_t table_index = -1;
  // Counts of the segment, validated against its size when it was mapped.
  std::int32_t process_count = 0;
  std::int32_t repository_count = 0;
  std::int64_t frequency = 1;  // counter ticks per second
  std::int64_t overhead = 0;   // ticks one counter read costs
  // Counter value at the measured acquisition of each block's lock (0 queue,
  // 1 map, r + 2 archives of repository r); 0 when none is pending.  Sized by
  // the repository count, so every repository's archives are measured.
  std::vector<std::int64_t> stamps;
};

extern ProcessState g_state;

inline LockMetricsHeader& header() { return segment_of(g_state.view)->header; }

inline LockCounters* counters_of(int block, std::int32_t entry) {
  return counter_block(g_state.view, g_state.process_count, block) + entry;
}

inline int block_count() { return g_state.repository_count + kFixedBlocks; }

// Counter frequency and overhead (the cost of one counter read).
void calibrate_counter();
// Entering this process in the table, and freeing an entry (this process's
// at close, a dead process's in a sweep; while a collector runs the entry
// keeps its name and counts for it, segment_layout.h).  Both expect a mapped
// segment.
std::int32_t register_lock_process();
std::int32_t unregister_lock_process(std::int32_t index);

}  // namespace xol::lockmetrics
