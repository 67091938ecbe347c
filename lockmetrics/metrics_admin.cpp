// Reading, switching, clearing and configuring the lock measurement, and the
// sweep of entries left by ended processes.  Every function works under the
// event-queue lock, taken with its own ModuleId, so a monitoring tool's own
// use of that lock is measured like any other.
#include <cstddef>
#include <cstring>

#include "common/status_codes.h"
#include "lockmetrics/process_state.h"
#include "lockmetrics/tick_math.h"
#include "locks/historian_locks.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "xolsys.h"

namespace xol::lockmetrics {
namespace {

constexpr std::int32_t kSweepPositions = 1024;

// Holds the event-queue lock for one administration call.  The call goes on
// when the lock cannot be taken (its mutex not open in this process).
class QueueLock {
 public:
  explicit QueueLock(ModuleId module) : held_(xol::locks::lock_event_queue(module) == 0) {}
  ~QueueLock() {
    if (held_) xol::locks::unlock_event_queue();
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  bool held_;
};

std::int64_t elapsed_micros(std::int64_t since) {
  return ticks_to_micros(platform::counter_now() - since, g_state.frequency);
}

StatusCode copy_data(ModuleId module, std::int32_t positive, int block, LockMetricsHeader* out,
                     LockProcessEntry* processes, LockCounters* counters) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  if (positive <= 0 || out == nullptr || processes == nullptr || counters == nullptr) {
    return kInvalidPointers;
  }
  QueueLock lock(module);
  LockMetricsHeader& h = header();
  if (h.collection_mode != 1) return kLockMetricsDataOFF;
  h.collected_time = elapsed_micros(h.collection_start);
  const std::size_t count = static_cast<std::size_t>(g_state.process_count);
  std::memcpy(out, &h, sizeof(LockMetricsHeader));
  std::memcpy(processes, process_entry(g_state.view, 0), count * sizeof(LockProcessEntry));
  std::memcpy(counters, counters_of(block, 0), count * sizeof(LockCounters));
  return 0;
}

bool buckets_ascend(const BucketBound* b) {
  if (b[0].minimum < 0 || b[0].minimum > b[0].maximum || b[0].maximum <= 0) return false;
  for (int i = 1; i < 4; ++i) {
    if (b[i - 1].maximum >= b[i].minimum || b[i].minimum > b[i].maximum) return false;
  }
  return true;
}

}  // namespace
}  // namespace xol::lockmetrics

using namespace xol::lockmetrics;
namespace platform = xol::platform;

extern "C" XOL_API StatusCode GetXOLLockMetricsDataForQueue(std::int32_t positive,
                                                            LockMetricsHeader* header,
                                                            LockProcessEntry* processes,
                                                            LockCounters* counters) {
  return copy_data(1015, positive, 0, header, processes, counters);
}

extern "C" XOL_API StatusCode GetXOLLockMetricsDataForMap(std::int32_t positive,
                                                          LockMetricsHeader* header,
                                                          LockProcessEntry* processes,
                                                          LockCounters* counters) {
  return copy_data(1068, positive, 1, header, processes, counters);
}

extern "C" XOL_API StatusCode GetXOLLockMetricsDataForRepository(std::int32_t positive,
                                                                 std::int32_t repository,
                                                                 LockMetricsHeader* header,
                                                                 LockProcessEntry* processes,
                                                                 LockCounters* counters) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  // An index past the segment's repository blocks would read beyond it.
  if (repository < 0 || repository >= g_state.repository_count) return kInvalidPointers;
  return copy_data(1021, positive, repository + kFixedBlocks, header, processes, counters);
}

extern "C" XOL_API StatusCode EnableDisableXOLLockMetricsData(std::int32_t mode) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  LockMetricsHeader& h = header();
  if (h.collection_mode == mode) return 0;
  QueueLock lock(1016);
  // Compared again under the lock: of two tools switching at once, the
  // second finds the mode already set and leaves the collected time alone.
  const std::int32_t previous = h.collection_mode;
  if (previous == mode) return 0;
  h.collection_mode = mode;
  const std::int64_t now = platform::counter_now();
  if (mode == 1) {
    // Continue the collected time from where it stopped; while collecting it
    // is derived from the start.
    h.collection_start = now - micros_to_ticks(h.collected_time, g_state.frequency);
    h.collected_time = 0;
  } else if (previous == 1) {
    h.collected_time = ticks_to_micros(now - h.collection_start, g_state.frequency);
  }
  return 0;
}

extern "C" XOL_API std::int32_t GetXOLLockMetricsOperationMode(void) {
  if (g_state.view == nullptr) return 0;
  QueueLock lock(1017);
  return header().collection_mode;
}

extern "C" XOL_API StatusCode ClearAllXOLLockMetricsData(void) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  QueueLock lock(1018);
  LockMetricsHeader& h = header();
  h.collection_start = platform::counter_now();
  h.collected_time = 0;
  // Everything up to the current holder: buckets, module counts, totals and
  // the longest hold with its module.
  constexpr std::size_t kCleared = offsetof(LockCounters, current_module);
  for (int block = 0; block < block_count(); ++block) {
    LockCounters* records = counters_of(block, 0);
    for (std::int32_t p = 0; p < g_state.process_count; ++p) {
      std::memset(&records[p], 0, kCleared);
    }
  }
  // Locks this process holds now, this call's own included, are not
  // measured at their release.
  for (std::int64_t& stamp : g_state.stamps) stamp = 0;
  return 0;
}

extern "C" XOL_API StatusCode GetXOLConfigBuckets(BucketBound* buckets) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  if (buckets == nullptr) return kInvalidPointers;
  QueueLock lock(1019);
  std::memcpy(buckets, header().buckets, sizeof header().buckets);
  return 0;
}

extern "C" XOL_API StatusCode SetXOLConfigBuckets(const BucketBound* buckets) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  if (buckets == nullptr) return kInvalidPointers;
  if (!buckets_ascend(buckets)) return kInvalidMinAndMaxBucketsConfiguration;
  QueueLock lock(1020);
  LockMetricsHeader& h = header();
  if (h.collection_mode != 0) return kLockMetricsCollectionOn;
  std::memcpy(h.buckets, buckets, sizeof h.buckets);
  return 0;
}

extern "C" XOL_API StatusCode CleanUpXOLProcessEntries(std::int32_t* cursor, std::int32_t count) {
  if (g_state.view == nullptr) return kSharedMemoryNotYetOpen;
  if (cursor == nullptr) return kInvalidPointers;
  if (*cursor < 0 || *cursor >= kSweepPositions) return kProcessNotProcessTable;
  if (count < 1 || count > kSweepPositions) return kInvalidPointers;
  QueueLock lock(1070);
  const std::int32_t start = *cursor;
  std::int32_t examined = 0;
  do {
    const std::int32_t position = *cursor;
    if (position < g_state.process_count) {
      const std::int32_t pid = process_entry(g_state.view, position)->process_id;
      if (pid > 0) {
        // Only a process that certainly no longer exists loses its entry;
        // one that exists but may not be queried stays.
        if (platform::query_process(pid) == platform::ProcessQuery::no_such_process) {
          unregister_lock_process(position);
        }
        ++examined;
      }
    }
    *cursor = (position + 1) % kSweepPositions;
  } while (*cursor != start && examined != count);
  return 0;
}

extern "C" XOL_API StatusCode EnableDisableXOLDisplayFunctionNames(std::int32_t flag) {
  if (g_state.view == nullptr) return kLockMetricsDataDisabled;
  LockMetricsHeader& h = header();
  if (h.display_function_names == flag) return 0;
  QueueLock lock(1071);
  h.display_function_names = flag;
  return 0;
}
