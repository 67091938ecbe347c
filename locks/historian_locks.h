// The historian locks as the library's own subsystems take them, and the
// names of the per-repository historian mutexes.  The exported xol_lock_*
// functions are thin wrappers over the same steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xolsys.h"

namespace xol::locks {

// Room for the longest name: the prefix and any 32-bit index with its sign.
constexpr std::size_t kRepositoryMutexNameSize = 48;

// "Global\XOLArcControlRep<index>" and "Global\XOLArchivesRep<index>", the
// index in decimal without leading zeros.
void arc_control_mutex_name(std::int32_t index, char (&name)[kRepositoryMutexNameSize]);
void archives_mutex_name(std::int32_t index, char (&name)[kRepositoryMutexNameSize]);

// The event-queue lock, measured with the caller's module as
// xol_lock_event_queue2 is; its release.  Not re-entrant across processes,
// re-entrant within the holding thread, as every historian lock.
StatusCode lock_event_queue(std::int32_t module);
StatusCode unlock_event_queue();

}  // namespace xol::locks
