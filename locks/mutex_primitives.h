// The primitives every historian lock is built from: a named mutex held in a
// process-local slot, created, opened, waited for, released and closed.
#pragma once

#include "common/status_codes.h"
#include "platform/named_mutex.h"
#include "xolsys.h"

namespace xol::locks {

using MutexHandle = platform::NamedMutex*;

// A process-local holder of one mutex handle; empty when null.
struct MutexSlot {
  MutexHandle handle = nullptr;
};

// 0, -2523 (slot already holds a handle), -2517 (refused), or a code of
// xol_create_sec_attr.  An existing mutex of that name is success.
StatusCode create_named_mutex(MutexSlot* slot, const char* name);
// 0, -2514 (slot already holds a handle), -2518 (no such mutex, or refused).
StatusCode open_named_mutex(MutexSlot* slot, const char* name);
// 0, -2516 (empty slot).
StatusCode close_named_mutex(MutexSlot* slot);
// Writes a wait or release that the system refused to the message log, with
// the mutex's name: once per mutex and process, as the callers go on as if
// it had worked (their result stays 0).
void log_mutex_failure(MutexHandle handle, const char* what, int error);

// 0 once owned (no time limit; an abandoned mutex counts as taken), -2516
// for a null handle.  A wait that fails (a mutex made unrecoverable, the
// recursion limit) still gives 0, and is logged.
inline StatusCode wait_named_mutex(MutexHandle handle) {
  if (handle == nullptr) return kMutexNotOpen;
  if (int rc = platform::lock_mutex(handle); rc != 0) log_mutex_failure(handle, "wait", rc);
  return 0;
}
// 0, -2516 for a null handle.  A release the system refuses (the calling
// thread does not own the mutex) still gives 0, and is logged.
inline StatusCode release_named_mutex(MutexHandle handle) {
  if (handle == nullptr) return kMutexNotOpen;
  if (int rc = platform::unlock_mutex(handle); rc != 0) log_mutex_failure(handle, "release", rc);
  return 0;
}

}  // namespace xol::locks
