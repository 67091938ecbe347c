// The historian locks: the map-table and event-queue mutexes, and per
// repository an arc-control and an archives mutex.  The history server
// creates them; an attaching process opens the two global ones and lets the
// per-repository ones open on their first lock.  Waits and holds of the
// event-queue, map-table and archives locks go through the lock-metrics
// timing steps; arc-control locks are not measured.
#include "locks/historian_locks.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>

#include "common/status_codes.h"
#include "locks/lock_timing.h"
#include "locks/mutex_primitives.h"
#include "platform/fork_safe_mutex.h"
#include "xolsys.h"

namespace xol::locks {

void arc_control_mutex_name(std::int32_t index, char (&name)[kRepositoryMutexNameSize]) {
  std::snprintf(name, sizeof name, "Global\\XOLArcControlRep%d", static_cast<int>(index));
}

void archives_mutex_name(std::int32_t index, char (&name)[kRepositoryMutexNameSize]) {
  std::snprintf(name, sizeof name, "Global\\XOLArchivesRep%d", static_cast<int>(index));
}

namespace {

constexpr const char* kMapTableName = "Global\\XOLMapTableMutex";
constexpr const char* kEventQueueName = "Global\\XOLEventQueueMutex";

struct RepositoryMutexPair {
  MutexSlot arc_control;
  MutexSlot archives;
};

// Process-local state: set up and torn down by the thread that attaches.
MutexSlot g_map_table;
MutexSlot g_event_queue;
RepositoryMutexPair* g_repositories = nullptr;
// The table keeps its length, so an index past the end is refused.
std::int32_t g_repository_count = 0;

// Inlined into each exported lock, so that its constants (block, module)
// need not be kept across the wait.
[[gnu::always_inline]] inline StatusCode lock_measured(MutexSlot& slot, int block,
                                                       std::int32_t module, bool module_given) {
  if (slot.handle == nullptr) return kMutexNotOpen;
  std::int64_t start = timing_start();
  StatusCode status = wait_named_mutex(slot.handle);
  if (status == 0) timing_acquired(block, start, module, module_given);
  return status;
}

[[gnu::always_inline]] inline StatusCode unlock_measured(MutexSlot& slot, int block) {
  if (slot.handle == nullptr) return kMutexNotOpen;
  timing_release(block);
  return release_named_mutex(slot.handle);
}

// The pair of a repository index, after the checks every per-repository
// function makes: -2533 for a negative index or one past the table, -2516
// without a table.
[[gnu::always_inline]] inline StatusCode find_pair(std::int32_t index, RepositoryMutexPair** pair) {
  if (index < 0) return kRepositorySetIndexOutRange;
  if (g_repositories == nullptr) return kMutexNotOpen;
  if (index >= g_repository_count) return kRepositorySetIndexOutRange;
  *pair = &g_repositories[index];
  return 0;
}

using NameBuilder = void (*)(std::int32_t, char (&)[kRepositoryMutexNameSize]);

// The handle of a per-repository slot.  Threads of one process may take a
// repository's first lock at the same time, so the slot is read atomically
// and the lazy open runs once, under a guard; null when the open fails (the
// slot stays empty and the next lock tries again).
inline MutexHandle handle_of(MutexSlot& slot) {
  return std::atomic_ref<MutexHandle>(slot.handle).load(std::memory_order_acquire);
}

[[gnu::noinline]] MutexHandle open_slot(MutexSlot& slot, NameBuilder build_name,
                                        std::int32_t index) {
  static platform::ForkSafeMutex guard;
  std::lock_guard<platform::ForkSafeMutex> hold(guard);
  MutexHandle handle = handle_of(slot);
  if (handle != nullptr) return handle;
  char name[kRepositoryMutexNameSize];
  build_name(index, name);
  MutexSlot opened;
  if (open_named_mutex(&opened, name) != 0) return nullptr;
  std::atomic_ref<MutexHandle>(slot.handle).store(opened.handle, std::memory_order_release);
  return opened.handle;
}

// Every lock after the first finds the handle here, without a call.
[[gnu::always_inline]] inline MutexHandle open_on_first_use(MutexSlot& slot, NameBuilder build_name,
                                                            std::int32_t index) {
  MutexHandle handle = handle_of(slot);
  return handle != nullptr ? handle : open_slot(slot, build_name, index);
}

[[gnu::always_inline]] inline StatusCode lock_archives(std::int32_t index, std::int32_t module,
                                                       bool module_given) {
  RepositoryMutexPair* pair = nullptr;
  if (StatusCode status = find_pair(index, &pair); status != 0) return status;
  MutexHandle handle = open_on_first_use(pair->archives, archives_mutex_name, index);
  if (handle == nullptr) return kUnableOpenArchivesMutex;
  int block = archives_block(index);
  std::int64_t start = timing_start();
  if (wait_named_mutex(handle) != 0) return kWaitingArchivesMutexFailed;
  timing_acquired(block, start, module, module_given);
  return 0;
}

}  // namespace

TimingState g_timing;

StatusCode lock_event_queue(std::int32_t module) {
  return lock_measured(g_event_queue, kQueueBlock, module, true);
}
StatusCode unlock_event_queue() { return unlock_measured(g_event_queue, kQueueBlock); }

}  // namespace xol::locks

using namespace xol::locks;

extern "C" {

XOL_API StatusCode xol_create_map_table_mutex(void) {
  return create_named_mutex(&g_map_table, kMapTableName);
}
XOL_API StatusCode xol_open_map_table_mutex(void) {
  return open_named_mutex(&g_map_table, kMapTableName);
}
XOL_API StatusCode xol_close_map_table_mutex(void) { return close_named_mutex(&g_map_table); }
XOL_API StatusCode xol_lock_map_table(void) {
  return lock_measured(g_map_table, kMapBlock, 0, false);
}
XOL_API StatusCode xol_lock_map_table2(ModuleId module) {
  return lock_measured(g_map_table, kMapBlock, module, true);
}
XOL_API StatusCode xol_unlock_map_table(void) { return unlock_measured(g_map_table, kMapBlock); }

XOL_API StatusCode xol_create_event_queue_mutex(void) {
  return create_named_mutex(&g_event_queue, kEventQueueName);
}
XOL_API StatusCode xol_open_event_queue_mutex(void) {
  return open_named_mutex(&g_event_queue, kEventQueueName);
}
XOL_API StatusCode xol_close_event_queue_mutex(void) { return close_named_mutex(&g_event_queue); }
XOL_API StatusCode xol_lock_event_queue(void) {
  return lock_measured(g_event_queue, kQueueBlock, 0, false);
}
XOL_API StatusCode xol_lock_event_queue2(ModuleId module) { return lock_event_queue(module); }
XOL_API StatusCode xol_unlock_event_queue(void) { return unlock_event_queue(); }

XOL_API StatusCode xol_close_repositories_mutex(int32_t count) {
  if (count == 0 || g_repositories == nullptr) return 0;
  // Every slot of the table is closed, whatever count the caller passes: a
  // handle left in a freed table could never be closed again.
  for (int32_t i = 0; i < g_repository_count; ++i) {
    if (g_repositories[i].arc_control.handle != nullptr) {
      close_named_mutex(&g_repositories[i].arc_control);
    }
    if (g_repositories[i].archives.handle != nullptr) {
      close_named_mutex(&g_repositories[i].archives);
    }
  }
  delete[] g_repositories;
  g_repositories = nullptr;
  g_repository_count = 0;
  return 0;
}

XOL_API StatusCode xol_create_repositories_mutex(int32_t mode, int32_t count) {
  if (count <= 0) return kRepositoryCountRepositoryMutexes0Less;
  if (g_repositories != nullptr) return kMutexRepositoryMutexTableAlreadyPresent;
  // The lock-metrics block of repository r is r + 2: larger counts cannot be
  // measured, and no table of that size can be allocated anyway.
  if (count > INT32_MAX - 2) return kUnableCreateRepositoryMutexes;
  g_repositories = new (std::nothrow) RepositoryMutexPair[static_cast<std::size_t>(count)];
  if (g_repositories == nullptr) return kUnableCreateRepositoryMutexes;
  g_repository_count = count;
  if (mode == 1) return 0;
  for (int32_t i = 0; i < count; ++i) {
    char name[kRepositoryMutexNameSize];
    arc_control_mutex_name(i, name);
    StatusCode status = create_named_mutex(&g_repositories[i].arc_control, name);
    if (status == 0) {
      archives_mutex_name(i, name);
      status = create_named_mutex(&g_repositories[i].archives, name);
    }
    if (status != 0) {
      xol_close_repositories_mutex(count);
      return kUnableCreateRepositoryMutexes;
    }
  }
  return 0;
}

XOL_API StatusCode xol_lock_arc_control(int32_t index) {
  RepositoryMutexPair* pair = nullptr;
  if (StatusCode status = find_pair(index, &pair); status != 0) return status;
  MutexHandle handle = open_on_first_use(pair->arc_control, arc_control_mutex_name, index);
  if (handle == nullptr) return kUnableOpenArcControlMutex;
  return wait_named_mutex(handle) == 0 ? 0 : kWaitingArcControlMutexFailed;
}

XOL_API StatusCode xol_unlock_arc_control(int32_t index) {
  RepositoryMutexPair* pair = nullptr;
  if (StatusCode status = find_pair(index, &pair); status != 0) return status;
  MutexHandle handle = handle_of(pair->arc_control);
  if (handle == nullptr) return kMutexNotOpen;
  return release_named_mutex(handle) == 0 ? 0 : kReleasingArcControlMutexFailed;
}

XOL_API StatusCode xolsys_lock_archives(int32_t index) { return lock_archives(index, 0, false); }

XOL_API StatusCode xolsys_lock_archives2(int32_t index, ModuleId module) {
  return lock_archives(index, module, true);
}

XOL_API StatusCode xolsys_unlock_archives(int32_t index) {
  RepositoryMutexPair* pair = nullptr;
  if (StatusCode status = find_pair(index, &pair); status != 0) return status;
  MutexHandle handle = handle_of(pair->archives);
  if (handle == nullptr) return kMutexNotOpen;
  timing_release(archives_block(index));
  return release_named_mutex(handle) == 0 ? 0 : kReleasingArchivesMutexFailed;
}

}  // extern "C"
