// The timing steps that the measured historian locks run: start just before
// the wait, acquisition just after it, release just before the mutex is let
// go.  Blocks are those of the lock-metrics segment: 0 the event queue, 1 the
// map table, r + 2 the archives of repository r.
#pragma once

#include <cstdint>

namespace xol::lockmetrics {

constexpr int kQueueBlock = 0;
constexpr int kMapBlock = 1;
constexpr int archives_block(std::int32_t repository) { return repository + 2; }

// Start step: the counter value when collecting, 0 otherwise.
std::int64_t timing_start();
// Acquisition step.  `module` is the caller's ModuleId for the variants that
// name one (`module_given`), else the holder is recorded as 0.
void timing_acquired(int block, std::int64_t start, std::int32_t module, bool module_given);
// Release step.
void timing_release(int block);

}  // namespace xol::lockmetrics
