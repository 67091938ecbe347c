/*
 * Registers this process as the collector in the shared lock-metrics segment and, while
 * registered, zeroes the entries of departed processes once a snapshot holds their counts. The
 * constructor maps the segment and writes the pid, free_taken() does the clearing, and the
 * destructor withdraws the pid and unmaps. Without a successful claim free_taken() does nothing,
 * and it changes the segment only with the event-queue lock held.
 */
#include "tools/server/collector_claim.h"

#include <cstring>
#include <vector>

#include "lockmetrics/segment_layout.h"
#include "platform/named_mapping.h"
#include "platform/process.h"
#include "xolsys.h"

namespace xoltool {
namespace {

namespace layout = xol::lockmetrics;
namespace platform = xol::platform;

// The sweep's module: freeing the entries of ended processes is a sweep.
constexpr ModuleId kFreeModule = 1070;

// Any answer but no_such_process counts as running, so a pid whose query fails otherwise keeps its
// claim.
bool running(std::int32_t pid) {
  return pid > 0 && platform::query_process(pid) != platform::ProcessQuery::no_such_process;
}

// Taking the lock can fail; held() tells, and the destructor unlocks only what was taken.
class QueueLock {
 public:
  QueueLock() : held_(xol_lock_event_queue2(kFreeModule) == 0) {}
  ~QueueLock() {
    if (held_) xol_unlock_event_queue();
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

CollectorClaim::CollectorClaim() {
  mapping_ = platform::open_mapping(layout::kSegmentName);
  if (mapping_ == nullptr) return;
  size_ = platform::mapping_size(mapping_);
  void* view =
      size_ < layout::kProcessTableOffset ? nullptr : platform::map_view(mapping_, 0, size_);
  if (view == nullptr) {
    platform::close_mapping(mapping_);
    mapping_ = nullptr;
    return;
  }
  view_ = static_cast<std::uint8_t*>(view);
  // Held to the end of the constructor, so that testing the old pid and writing the new one can't
  // interleave with another claimant.
  QueueLock lock;
  if (!lock.held()) return;
  // The counts are checked against the mapped size once; the offsets use
  // these copies, whatever the header says later.
  LockMetricsHeader& h = layout::segment_of(view_)->header;
  processes_ = h.process_count;
  repositories_ = h.repository_count;
  const std::uint64_t needed = layout::segment_bytes(processes_, repositories_);
  if (needed == 0 || needed > size_) return;
  const std::int32_t other = layout::collector_pid(h);
  const std::int32_t self = platform::current_process_id();
  // A pid left by an ended process, or our own, is overwritten.
  if (other != self && running(other)) return;
  layout::set_collector_pid(h, self);
  declared_ = true;
}

CollectorClaim::~CollectorClaim() {
  if (declared_) {
    QueueLock lock;
    LockMetricsHeader& h = layout::segment_of(view_)->header;
    if (layout::collector_pid(h) == platform::current_process_id()) layout::set_collector_pid(h, 0);
  }
  if (view_ != nullptr) platform::unmap_view(view_, size_);
  if (mapping_ != nullptr) platform::close_mapping(mapping_);
}

void CollectorClaim::free_taken(const MetricsSnapshot& snapshot) {
  if (!declared_) return;
  const std::size_t blocks = static_cast<std::size_t>(repositories_) + layout::kFixedBlocks;
  // A snapshot whose object count differs from the segment's blocks may lack some counters, and
  // clearing would lose them.
  if (snapshot.objects.size() != blocks) return;
  const std::size_t count = static_cast<std::size_t>(processes_);
  // Entries left in every copy, by the same process at the same moment.
  std::vector<std::size_t> left;
  const std::vector<LockProcessEntry>& first = snapshot.objects.front().processes;
  for (std::size_t p = 0; p < count && p < first.size(); ++p) {
    if (!layout::departed(&first[p])) continue;
    bool everywhere = true;
    for (const LockObject& object : snapshot.objects) {
      everywhere = everywhere && p < object.processes.size() &&
                   object.processes[p].process_id == first[p].process_id &&
                   layout::departed_at(&object.processes[p]) == layout::departed_at(&first[p]);
    }
    if (everywhere) left.push_back(p);
  }
  if (left.empty()) return;
  // Taken only now: the comparison above needs just the snapshot, and the loop rechecks each
  // entry.
  QueueLock lock;
  if (!lock.held()) return;
  for (std::size_t p : left) {
    const std::int32_t index = static_cast<std::int32_t>(p);
    LockProcessEntry* entry = layout::process_entry(view_, index);
    // Taken again, or left again by another process, since the snapshot.
    if (entry->process_id != first[p].process_id ||
        layout::departed_at(entry) != layout::departed_at(&first[p]))
      continue;
    // The process has counters at the same index in every block, so all are zeroed before the
    // entry itself.
    for (std::size_t b = 0; b < blocks; ++b) {
      std::memset(layout::counter_block(view_, processes_, static_cast<int>(b)) + index, 0,
                  sizeof(LockCounters));
    }
    std::memset(entry, 0, sizeof *entry);
  }
}

}  // namespace xoltool
