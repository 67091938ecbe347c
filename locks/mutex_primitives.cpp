/*
 * Creates, opens and closes named mutexes through the platform layer, keeping each handle in a
 * caller's slot. A slot is written only after the platform call succeeds, so a failed create or
 * open leaves it empty for another try. Refused waits and releases are also reported here.
 */
#include "locks/mutex_primitives.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "common/status_codes.h"
#include "platform/access.h"
#include "platform/fork_safe_mutex.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"

namespace xol::locks {

void log_mutex_failure(MutexHandle handle, const char* what, int error) {
  // The mutexes already reported by this process, by segment.
  static platform::ForkSafeMutex guard;
  static std::set<const void*> reported;
  {
    std::lock_guard<platform::ForkSafeMutex> lock(guard);
    // Keyed by segment, not by handle or operation: after a logged wait failure, a refused release
    // on the same segment stays silent.
    if (!reported.insert(handle->segment).second) return;
  }
  char text[200];
  std::snprintf(text, sizeof text, "%s of mutex %s failed: %s", what,
                platform::mapping_name(handle->mapping), std::strerror(error));
  xol_print_message("locks", error, text);
}

StatusCode create_named_mutex(MutexSlot* slot, const char* name) {
  if (slot->handle != nullptr) return kMutexRepositoryMutexTableAlreadyPresent;
  SecurityAttributes attributes;
  StatusCode status = xol_create_sec_attr(&attributes);
  if (status != 0) return status;
  bool existed = false;
  MutexHandle handle = platform::create_mutex(
      name, static_cast<const platform::SecurityDescriptor*>(attributes.lpSecurityDescriptor),
      &existed);
  // Freed before the handle is checked, so success and failure both release the descriptor.
  xol_free_sec_attr(&attributes);
  if (handle == nullptr) return kUnableCreateMutex;
  slot->handle = handle;
  return 0;
}

StatusCode open_named_mutex(MutexSlot* slot, const char* name) {
  if (slot->handle != nullptr) return kMutexSlotAlreadyHoldsHandle;
  MutexHandle handle = platform::open_mutex(name);
  if (handle == nullptr) return kUnableOpenMutexDoesNotExist;
  slot->handle = handle;
  return 0;
}

StatusCode close_named_mutex(MutexSlot* slot) {
  if (slot->handle == nullptr) return kMutexNotOpen;
  platform::close_mutex(slot->handle);
  // Emptying the slot lets it be filled again and makes a second close return kMutexNotOpen.
  slot->handle = nullptr;
  return 0;
}

}  // namespace xol::locks
