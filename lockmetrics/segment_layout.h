// Layout of the lock-metrics segment "Global\XOLPERF".
//
//   offset                      size                     content
//   0                           4                        segment size, unsigned
//   4                           8584                     LockMetricsHeader
//   8588                        count x 328              process table (LockProcessEntry)
//   then                        count x 2528             queue block (LockCounters)
//   then                        count x 2528             map block
//   then                        count x 2528 each        block of repository r, r = 0..reps-1
//
// count is the header's process count, reps its repository count.  The
// counter record of entry p in block b (0 queue, 1 map, r + 2 repository r)
// starts at 8588 + count x 328 + (b x count + p) x 2528.
//
// A process entry (328 bytes): executable name (256), process id (4, > 0 in
// use, 0 or less free), 68 reserved bytes.  A close (and the sweep of an
// ended process) zeroes the entry and its counters in every block, and an
// opener takes the first free entry, unless a collector is declared: the
// header's reserved bytes start with the process id of a collector (4, 0
// for none), a process that samples the table into running totals.  While
// that process lives, an entry whose process left keeps its name, the
// negated process id and its counters, with the departure stamp (8, the
// counter value when it left, never 0) at entry offset 260, until the
// collector has taken its counts and frees it; an opener then takes a free
// entry that was not left so first, else the one left longest ago.
//
// The segment is written by other processes, so its counts are validated
// against the mapped size once, at open, and the validated copies are what
// every offset computation uses afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xolsys.h"

namespace xol::lockmetrics {

constexpr const char* kSegmentName = "Global\\XOLPERF";
constexpr std::uint64_t kProcessTableOffset = 8588;
constexpr std::uint64_t kProcessEntrySize = 328;
constexpr std::uint64_t kCountersSize = 2528;
// The blocks before the first repository block: event queue, map table.
constexpr int kFixedBlocks = 2;
// Bytes of the creation record that create reads (name .. repository count).
constexpr std::size_t kCreationRecordBytes = 8500;

static_assert(sizeof(BucketBound) == 8);
static_assert(offsetof(BucketBound, minimum) == 0 && offsetof(BucketBound, maximum) == 4);

static_assert(sizeof(LockMetricsHeader) == 8584);
static_assert(offsetof(LockMetricsHeader, name) == 0);
static_assert(offsetof(LockMetricsHeader, version) == 256);
static_assert(offsetof(LockMetricsHeader, last_update) == 260);
static_assert(offsetof(LockMetricsHeader, collection_mode) == 264);
static_assert(offsetof(LockMetricsHeader, process_count) == 268);
static_assert(offsetof(LockMetricsHeader, buckets) == 272);
static_assert(offsetof(LockMetricsHeader, configuration) == 304);
static_assert(offsetof(LockMetricsHeader, repository_count) == 8496);
static_assert(offsetof(LockMetricsHeader, display_function_names) == 8500);
static_assert(offsetof(LockMetricsHeader, collection_start) == 8504);
static_assert(offsetof(LockMetricsHeader, collected_time) == 8512);
static_assert(offsetof(LockMetricsHeader, reserved) == 8520);
static_assert(offsetof(LockMetricsHeader, repository_count) + 4 == kCreationRecordBytes);

static_assert(sizeof(LockMetricsSegment) == kProcessTableOffset);
static_assert(offsetof(LockMetricsSegment, segment_size) == 0);
static_assert(offsetof(LockMetricsSegment, header) == 4);
static_assert(offsetof(LockMetricsSegment, header.collection_mode) == 268);
static_assert(offsetof(LockMetricsSegment, header.process_count) == 272);
static_assert(offsetof(LockMetricsSegment, header.buckets) == 276);
static_assert(offsetof(LockMetricsSegment, header.configuration) == 308);
static_assert(offsetof(LockMetricsSegment, header.repository_count) == 8500);
static_assert(offsetof(LockMetricsSegment, header.display_function_names) == 8504);
static_assert(offsetof(LockMetricsSegment, header.collection_start) == 8508);
static_assert(offsetof(LockMetricsSegment, header.collected_time) == 8516);
static_assert(offsetof(LockMetricsSegment, header.reserved) == 8524);

static_assert(sizeof(LockProcessEntry) == kProcessEntrySize);
static_assert(offsetof(LockProcessEntry, executable_name) == 0);
static_assert(offsetof(LockProcessEntry, process_id) == 256);
static_assert(offsetof(LockProcessEntry, reserved) == 260);
// In the entry's reserved bytes: the departure stamp.
constexpr std::size_t kDepartedAtOffset = 0;
static_assert(kDepartedAtOffset + 8 <= sizeof(LockProcessEntry::reserved));
// In the header's reserved bytes: the collector's process id.
constexpr std::size_t kCollectorPidOffset = 0;
static_assert(kCollectorPidOffset + 4 <= sizeof(LockMetricsHeader::reserved));
static_assert((offsetof(LockMetricsSegment, header.reserved) + kCollectorPidOffset) % 4 == 0);

static_assert(sizeof(LockBucketCounts) == 16);
static_assert(sizeof(LockCounters) == kCountersSize);
static_assert(offsetof(LockCounters, buckets) == 0);
static_assert(offsetof(LockCounters, module_counts) == 64);
static_assert(offsetof(LockCounters, total_wait) == 2464);
static_assert(offsetof(LockCounters, total_hold) == 2472);
static_assert(offsetof(LockCounters, longest_hold) == 2480);
static_assert(offsetof(LockCounters, longest_hold_module) == 2484);
static_assert(offsetof(LockCounters, current_module) == 2488);
static_assert(offsetof(LockCounters, reserved) == 2492);
// Records after the 8588-byte start sit on 4-byte boundaries; the packed
// structs ask for no more.
static_assert(alignof(LockCounters) <= 4 && alignof(LockProcessEntry) <= 4);
static_assert(kProcessTableOffset % 4 == 0);

// Bytes of a segment for `processes` entries and `repositories` repository
// blocks; 0 when a count is negative or the size does not fit the 32-bit
// segment-size word.
constexpr std::uint64_t segment_bytes(std::int64_t processes, std::int64_t repositories) {
  if (processes < 0 || repositories < 0) return 0;
  // Wide arithmetic: counts read from a damaged header must not wrap into a
  // small size.
  using Wide = unsigned __int128;
  const Wide count = static_cast<Wide>(processes);
  const Wide blocks = static_cast<Wide>(repositories) + kFixedBlocks;
  const Wide size =
      kProcessTableOffset + count * kProcessEntrySize + count * kCountersSize * blocks;
  return size > UINT32_MAX ? 0 : static_cast<std::uint64_t>(size);
}
static_assert(segment_bytes(2, 3) == 34524);

inline LockMetricsSegment* segment_of(std::uint8_t* view) {
  return reinterpret_cast<LockMetricsSegment*>(view);
}

inline LockProcessEntry* process_entry(std::uint8_t* view, std::int32_t entry) {
  return reinterpret_cast<LockProcessEntry*>(view + kProcessTableOffset +
                                             static_cast<std::uint64_t>(entry) * kProcessEntrySize);
}

inline std::int64_t departed_at(const LockProcessEntry* entry) {
  std::int64_t stamp;
  std::memcpy(&stamp, entry->reserved + kDepartedAtOffset, sizeof stamp);
  return stamp;
}
inline void set_departed_at(LockProcessEntry* entry, std::int64_t stamp) {
  std::memcpy(entry->reserved + kDepartedAtOffset, &stamp, sizeof stamp);
}

// A free entry whose process left while a collector was declared.
inline bool departed(const LockProcessEntry* entry) {
  return entry->process_id < 0 && departed_at(entry) != 0;
}

// The declared collector's process id, 0 for none.  Read and written whole:
// the word is 4-aligned in the segment.
inline std::int32_t collector_pid(const LockMetricsHeader& h) {
  return __atomic_load_n(reinterpret_cast<const std::int32_t*>(h.reserved + kCollectorPidOffset),
                         __ATOMIC_ACQUIRE);
}
inline void set_collector_pid(LockMetricsHeader& h, std::int32_t pid) {
  __atomic_store_n(reinterpret_cast<std::int32_t*>(h.reserved + kCollectorPidOffset), pid,
                   __ATOMIC_RELEASE);
}

// The first record of `block`; entry p's record is at index p.
inline LockCounters* counter_block(std::uint8_t* view, std::int32_t count, int block) {
  const std::uint64_t n = static_cast<std::uint64_t>(count);
  return reinterpret_cast<LockCounters*>(view + kProcessTableOffset + n * kProcessEntrySize +
                                         static_cast<std::uint64_t>(block) * n * kCountersSize);
}

}  // namespace xol::lockmetrics
