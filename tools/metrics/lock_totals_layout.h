// Layout of the lock totals "Global\XOLLockTotals": the running totals of the
// lock metrics that the history server keeps while it runs, per lock and
// executable name, for `xolmetrics` (report, openmetrics, serve) to read.
// The server creates the object at its start, is its only writer, and
// removes it when it stops (the object goes with its last holder).
//
//   offset                 size                    content
//   0                      128                     TotalsHeader
//   128                    lock_capacity x 4864    TotalsLock, one per lock object
//   then                   series_capacity x 360   TotalsSeries
//
// Lock k owns the series records k x series_per_lock .. + series_per_lock:
// first its `named_count` series by executable name (every process since
// the server started, ended ones included), then its `process_count`
// series of the per-process view: one per attached process (pid > 0) and
// one per name for what ended processes counted (pid 0).
//
// Reading: the writer makes `sequence` odd before it changes anything and
// even again after; a reader copies what it needs between two readings of
// an even, equal sequence, and otherwise copies again.  Every count and
// index is validated against the mapped size before use: the object is
// written by another process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xolsys.h"

namespace xoltool::totals {

constexpr const char* kObjectName = "Global\\XOLLockTotals";
constexpr std::uint32_t kMagic = 0x544C4F58;  // "XOLT"
constexpr std::uint32_t kLayoutVersion = 1;

// Lock kinds, as the exposition names them.
enum : std::int32_t { kEventQueue = 0, kMapTable = 1, kArchives = 2 };

// Series flag: the counts of the collecting server's own entry (its samples
// take the event-queue lock).
constexpr std::int32_t kCollectorSeries = 1;

#pragma pack(push, 4)
struct TotalsHeader {
  std::uint32_t magic;                  //   0
  std::uint32_t layout_version;         //   4
  std::uint64_t object_size;            //   8 bytes of the object
  std::uint64_t sequence;               //  16 odd while the server writes
  std::int32_t collector_pid;           //  24 the server
  std::int32_t collection_mode;         //  28 at the last sample: 1 on, 0 off
  std::int64_t server_start_us;         //  32 when the server started, Unix microseconds
  std::int64_t sampled_us;              //  40 the last sample, Unix microseconds; 0 none
  std::int64_t collected_time;          //  48 the segment's collected time, microseconds
  BucketBound buckets[4];               //  56
  std::int32_t display_function_names;  //  88
  std::int32_t have;                    //  92 1 once a sample found collection on
  std::int32_t lock_capacity;           //  96 TotalsLock records
  std::int32_t lock_count;              // 100 of them in use
  std::int32_t series_per_lock;         // 104 TotalsSeries records per lock
  std::int32_t recent_window;           // 108 seconds of TotalsSeries::recent_longest
  std::int32_t process_entries;         // 112 entries of the process table
  std::int32_t attached;                // 116 of them in use at the last sample
  std::uint8_t reserved[8];             // 120
};

struct TotalsLock {
  std::int32_t kind;           //    0 kEventQueue, kMapTable, kArchives
  std::int32_t repository;     //    4 archives: the repository's index, else -1
  char repository_name[16];    //    8 archives: its name, NUL-padded
  std::int32_t named_count;    //   24 series by name
  std::int32_t process_count;  //   28 series of the per-process view, after them
  std::uint8_t reserved[32];   //   32
  std::uint64_t modules[600];  //   64 locks taken by ModuleId 1000 + k
};

struct TotalsSeries {
  char process[256];            //   0 executable name, NUL-padded
  std::int32_t pid;             // 256 per process: the live process, else 0
  std::int32_t flags;           // 260 kCollectorSeries
  std::uint64_t wait[4];        // 264 waits per bucket
  std::uint64_t hold[4];        // 296 holds per bucket
  std::int64_t wait_sum;        // 328 microseconds, never falling
  std::int64_t hold_sum;        // 336
  std::int32_t longest_hold;    // 344 microseconds
  std::int32_t longest_module;  // 348
  std::int32_t recent_longest;  // 352 the longest that ended in the recent window
  std::int32_t reserved;        // 356
};
#pragma pack(pop)

static_assert(sizeof(TotalsHeader) == 128);
static_assert(offsetof(TotalsHeader, sequence) == 16);
static_assert(offsetof(TotalsHeader, collector_pid) == 24);
static_assert(offsetof(TotalsHeader, server_start_us) == 32);
static_assert(offsetof(TotalsHeader, collected_time) == 48);
static_assert(offsetof(TotalsHeader, buckets) == 56);
static_assert(offsetof(TotalsHeader, display_function_names) == 88);
static_assert(offsetof(TotalsHeader, lock_capacity) == 96);
static_assert(offsetof(TotalsHeader, series_per_lock) == 104);
static_assert(offsetof(TotalsHeader, process_entries) == 112);
static_assert(offsetof(TotalsHeader, reserved) == 120);

static_assert(sizeof(TotalsLock) == 4864);
static_assert(offsetof(TotalsLock, repository_name) == 8);
static_assert(offsetof(TotalsLock, named_count) == 24);
static_assert(offsetof(TotalsLock, modules) == 64);

static_assert(sizeof(TotalsSeries) == 360);
static_assert(offsetof(TotalsSeries, pid) == 256);
static_assert(offsetof(TotalsSeries, wait) == 264);
static_assert(offsetof(TotalsSeries, hold) == 296);
static_assert(offsetof(TotalsSeries, wait_sum) == 328);
static_assert(offsetof(TotalsSeries, longest_hold) == 344);
static_assert(offsetof(TotalsSeries, recent_longest) == 352);
static_assert(offsetof(TotalsHeader, sequence) % 8 == 0);

// Bytes of an object for `locks` lock records of `per_lock` series each; 0
// when a count is out of range.
constexpr std::uint64_t object_bytes(std::int64_t locks, std::int64_t per_lock) {
  if (locks < 1 || per_lock < 1 || locks > (1 << 20) || per_lock > (1 << 20)) return 0;
  return sizeof(TotalsHeader) + static_cast<std::uint64_t>(locks) * sizeof(TotalsLock) +
         static_cast<std::uint64_t>(locks) * static_cast<std::uint64_t>(per_lock) *
             sizeof(TotalsSeries);
}
static_assert(object_bytes(3, 2) == 128 + 3 * 4864 + 6 * 360);

inline std::uint64_t lock_offset(std::int32_t lock) {
  return sizeof(TotalsHeader) + static_cast<std::uint64_t>(lock) * sizeof(TotalsLock);
}
inline std::uint64_t series_offset(std::int32_t lock_capacity, std::int32_t per_lock,
                                   std::int32_t lock, std::int32_t series) {
  return lock_offset(lock_capacity) +
         (static_cast<std::uint64_t>(lock) * static_cast<std::uint64_t>(per_lock) +
          static_cast<std::uint64_t>(series)) *
             sizeof(TotalsSeries);
}

}  // namespace xoltool::totals
