// Placeholder timing steps: nothing is measured until the lock-metrics
// segment records them.
#include "lockmetrics/lock_timing.h"

namespace xol::lockmetrics {

std::int64_t timing_start() { return 0; }
void timing_acquired(int, std::int64_t, std::int32_t, bool) {}
void timing_release(int) {}

}  // namespace xol::lockmetrics
