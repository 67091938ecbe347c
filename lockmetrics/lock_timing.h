// Recording a measured historian lock into this process's counters of the
// lock-metrics segment: the steps locks/lock_timing.h calls through
// locks::g_timing once this process has an entry in the segment's table.
#pragma once

#include <cstdint>

namespace xol::lockmetrics {

void record_acquisition(int block, std::int64_t start, std::int32_t module, bool module_given);
void record_release(int block);

}  // namespace xol::lockmetrics
