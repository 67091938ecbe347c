// Names of the per-repository historian mutexes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xol::locks {

// Room for the longest name: the prefix and any 32-bit index with its sign.
constexpr std::size_t kRepositoryMutexNameSize = 48;

// "Global\XOLArcControlRep<index>" and "Global\XOLArchivesRep<index>", the
// index in decimal without leading zeros.
void arc_control_mutex_name(std::int32_t index, char (&name)[kRepositoryMutexNameSize]);
void archives_mutex_name(std::int32_t index, char (&name)[kRepositoryMutexNameSize]);

}  // namespace xol::locks
