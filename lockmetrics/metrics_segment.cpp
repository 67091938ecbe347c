// The lock-metrics segment "Global\XOLPERF": create, open and close, and the
// process table.  The owner of the measurement creates the segment; every
// attaching process opens it and enters itself in the table under the
// event-queue lock, so two processes opening at once never share an entry.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/status_codes.h"
#include "lockmetrics/executable_name.h"
#include "lockmetrics/lock_timing.h"
#include "lockmetrics/process_state.h"
#include "locks/historian_locks.h"
#include "locks/lock_timing.h"
#include "locks/security_attributes.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/named_mapping.h"
#include "platform/process.h"
#include "xolsys.h"

namespace xol::lockmetrics {

ProcessState g_state;

namespace {

constexpr ModuleId kOpenModule = 1014;
constexpr std::size_t kExecutablePathMax = 4097;

// Forgets the segment: the state a process has before create or open.
void forget_segment() {
  g_state.view = nullptr;
  g_state.view_size = 0;
  g_state.mapping = nullptr;
  g_state.table_index = -1;
  locks::g_timing.mode = nullptr;
  g_state.process_count = 0;
  g_state.repository_count = 0;
  locks::g_timing.stamps = nullptr;
  locks::g_timing.blocks = 0;
  g_state.stamps.clear();
  g_state.stamps.shrink_to_fit();
}

// Takes the counts of a mapped segment as this process's own; false when
// the header describes more bytes than are mapped (a damaged or foreign
// segment must not make this process read or write outside its view).
bool adopt_counts(std::uint64_t mapped) {
  if (mapped < kProcessTableOffset) return false;
  const LockMetricsHeader& h = header();
  const std::int32_t processes = h.process_count;
  const std::int32_t repositories = h.repository_count;
  const std::uint64_t needed = segment_bytes(processes, repositories);
  if (needed == 0 || needed > mapped) return false;
  try {
    // A table without entries measures nothing and needs no stamps.
    // The size check bounds the repository count by the segment's 4 GiB.
    const std::size_t blocks =
        processes > 0 ? static_cast<std::size_t>(repositories) + kFixedBlocks : 0;
    g_state.stamps.assign(blocks, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  locks::g_timing.acquired = record_acquisition;
  locks::g_timing.released = record_release;
  locks::g_timing.stamps = g_state.stamps.data();
  locks::g_timing.blocks = static_cast<std::int32_t>(g_state.stamps.size());
  g_state.process_count = processes;
  g_state.repository_count = repositories;
  return true;
}

// Maps the whole segment and adopts its counts; on failure the mapping is
// closed again so that the process can try later.
StatusCode map_segment() {
  const std::uint64_t size = platform::mapping_size(g_state.mapping);
  void* view = size == 0 ? nullptr : platform::map_view(g_state.mapping, 0, size);
  if (view == nullptr) {
    platform::close_mapping(g_state.mapping);
    forget_segment();
    return kFailedMapViewFile;
  }
  g_state.view = static_cast<std::uint8_t*>(view);
  g_state.view_size = size;
  if (!adopt_counts(size)) {
    platform::unmap_view(view, size);
    platform::close_mapping(g_state.mapping);
    forget_segment();
    return kFailedMapViewFile;
  }
  return 0;
}

// Fills a new segment before any other process can open it.
struct NewSegment {
  const LockMetricsHeader* record;
  std::uint64_t size;
};

bool initialise_segment(void* view, void* context) {
  const NewSegment& made = *static_cast<const NewSegment*>(context);
  const LockMetricsHeader& record = *made.record;
  auto* segment = static_cast<LockMetricsSegment*>(view);
  LockMetricsHeader& h = segment->header;
  segment->segment_size = static_cast<std::uint32_t>(made.size);
  std::memcpy(h.name, record.name, sizeof h.name);
  h.version = record.version;
  h.last_update = record.last_update;
  h.collection_mode = 0;
  h.process_count = record.process_count;
  h.display_function_names = 0;
  h.collection_start = 0;
  h.collected_time = 0;
  std::memcpy(h.buckets, record.buckets, sizeof h.buckets);
  std::memcpy(h.configuration, record.configuration, sizeof h.configuration);
  h.repository_count = record.repository_count;
  std::memset(h.reserved, 0, sizeof h.reserved);
  std::memset(static_cast<std::uint8_t*>(view) + kProcessTableOffset, 0,
              made.size - kProcessTableOffset);
  return true;
}

// The executable's file name, or 0 when its path cannot be read.  The path
// buffer takes any path the system gives, so the name is never a piece of a
// cut path.
std::size_t executable_name(char* name) {
  char path[kExecutablePathMax];
  if (platform::executable_path(path, sizeof path) == 0) return 0;
  return executable_file_name(path, name);
}

// Whether the header names a collector that still runs.  A collector that
// ended without clearing its word (SIGKILL) counts as none; one that exists
// but may not be queried counts as running.
bool collector_running() {
  const std::int32_t pid = collector_pid(header());
  return pid > 0 && platform::query_process(pid) != platform::ProcessQuery::no_such_process;
}

// The first free entry.  While a collector runs, the first free entry that
// no process left with counts for it, else the one left longest ago, so that
// the last counts of an ended process stay for as long as the table allows.
// -1 when every entry is in use.
std::int32_t choose_free_entry() {
  const bool keep_departed = collector_running();
  std::int32_t oldest = -1;
  for (std::int32_t i = 0; i < g_state.process_count; ++i) {
    const LockProcessEntry* entry = process_entry(g_state.view, i);
    if (entry->process_id > 0) continue;
    if (!keep_departed || !departed(entry)) return i;
    if (oldest < 0 || departed_at(entry) < departed_at(process_entry(g_state.view, oldest)))
      oldest = i;
  }
  return oldest;
}

void zero_entry_counters(std::int32_t entry) {
  for (int block = 0; block < block_count(); ++block) {
    std::memset(counters_of(block, entry), 0, sizeof(LockCounters));
  }
}

}  // namespace

void calibrate_counter() {
  g_state.frequency = platform::counter_frequency();
  g_state.overhead = 0;
  const std::int64_t t0 = platform::counter_now();
  for (int i = 0; i < 99; ++i) (void)platform::counter_now();
  const std::int64_t t1 = platform::counter_now();
  // The ticks of one read, rounded up unless the fraction is below 0.01.
  g_state.overhead = static_cast<std::int64_t>(static_cast<double>(t1 - t0) / 100.0 + 0.99);
}

std::int32_t register_lock_process() {
  if (g_state.table_index != -1) return kProcessAlreadyHasEntryTable;
  if (g_state.view == nullptr) return kSharedMemoryNotYetMap;
  if (g_state.mapping == nullptr) {
    g_state.view = nullptr;
    return kSharedMemoryNotYetOpen;
  }
  const std::int32_t free_entry = choose_free_entry();
  if (free_entry < 0) return kProcessTableAlreadyFull;

  char name[kExecutableNameMax + 1];
  if (executable_name(name) == 0) return kFailedGetExecutableName;
  LockProcessEntry* entry = process_entry(g_state.view, free_entry);
  std::memset(entry->executable_name, 0, sizeof entry->executable_name);
  if (departed_at(entry) != 0) set_departed_at(entry, 0);
  std::memcpy(entry->executable_name, name, std::strlen(name));
  entry->process_id = platform::current_process_id();
  zero_entry_counters(free_entry);
  g_state.table_index = free_entry;
  locks::g_timing.mode = &header().collection_mode;
  return 0;
}

std::int32_t unregister_lock_process(std::int32_t index) {
  if (index < 0 || index >= g_state.process_count) return kProcessNotProcessTable;
  LockProcessEntry* entry = process_entry(g_state.view, index);
  if (!collector_running()) {
    std::memset(entry, 0, sizeof *entry);
    zero_entry_counters(index);
    return 0;
  }
  // Free, but with its name and counts for the collector, which frees it
  // once it has taken them.  It holds no lock any more.  The id goes last:
  // a closing process takes no lock, and an opening one or the collector may
  // act on the entry as soon as its id says it is free.
  set_departed_at(entry, std::max<std::int64_t>(platform::counter_now(), 1));
  for (int block = 0; block < block_count(); ++block) counters_of(block, index)->current_module = 0;
  const std::int32_t pid = entry->process_id;
  std::atomic_thread_fence(std::memory_order_release);
  entry->process_id = pid > 0 ? -pid : pid;
  return 0;
}

}  // namespace xol::lockmetrics

using namespace xol::lockmetrics;
namespace platform = xol::platform;

extern "C" XOL_API StatusCode CreateXOLLockMetricsSharedMemory(const LockMetricsHeader* record) {
  if (record == nullptr) return kInvalidPointers;
  if (g_state.mapping != nullptr) return kTALXPerfSharedMemoryAlreadyExist;

  platform::SecurityDescriptor security;
  if (!xol::locks::historian_descriptor(&security)) return kFailedSetSecurityDescriptor;

  // Only the first bytes of the record are read (name .. repository count).
  LockMetricsHeader copy{};
  std::memcpy(&copy, record, kCreationRecordBytes);
  const std::uint64_t size = segment_bytes(copy.process_count, copy.repository_count);
  // Negative counts, or a segment beyond what its 32-bit size word can state.
  if (size == 0) return kInvalidNumberProcesses;

  NewSegment made{&copy, size};
  bool existed = false;
  g_state.mapping = platform::create_mapping_initialised(kSegmentName, size, &security, &existed,
                                                         &initialise_segment, &made);
  if (g_state.mapping == nullptr) return kFailedCreateFileMapping;
  if (existed) {
    // Another process's segment: leave it and its counters untouched.
    platform::close_mapping(g_state.mapping);
    g_state.mapping = nullptr;
    return kTALXPerfSharedMemoryAlreadyExist;
  }
  const StatusCode mapped = map_segment();
  if (mapped != 0) return mapped;
  calibrate_counter();
  return register_lock_process();
}

extern "C" XOL_API StatusCode OpenXOLLockMetricsSharedMemory(void) {
  if (g_state.mapping != nullptr) return kAlreadyOpenSharedMemory;
  const bool locked = xol::locks::lock_event_queue(kOpenModule) == 0;
  StatusCode result = 0;
  g_state.mapping = platform::open_mapping(kSegmentName);
  if (g_state.mapping == nullptr) {
    result = kFailedOpenFileMapping;
  } else {
    result = map_segment();
    if (result == 0) {
      calibrate_counter();
      result = register_lock_process();
    }
  }
  if (locked) xol::locks::unlock_event_queue();
  return result;
}

extern "C" XOL_API StatusCode CloseXOLLockMetricsSharedMemory(void) {
  if (g_state.view == nullptr) return kSharedMemoryNotYetMap;
  if (g_state.mapping == nullptr) {
    g_state.view = nullptr;
    return kSharedMemoryNotYetOpen;
  }
  if (g_state.table_index != -1) {
    unregister_lock_process(g_state.table_index);
    g_state.table_index = -1;
    xol::locks::g_timing.mode = nullptr;
  }
  if (!platform::unmap_view(g_state.view, g_state.view_size)) return kFailedUnmapViewFile;
  platform::close_mapping(g_state.mapping);
  forget_segment();
  return 0;
}
