// Named mutexes as on Windows: process-shared, owned per thread, re-entrant,
// waited for without time limit, and passed to the next waiter when the owner
// (a process or a thread) dies.  Same naming and lifetime rules as mappings:
// each mutex lives in a small named segment of its own, initialised by its
// creator before any other process can open it.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>

namespace xol::platform {

struct SecurityDescriptor;
struct NamedMapping;

// The segment of one named mutex, as its creator initialises it.
struct MutexSegment {
  std::uint32_t magic;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
};

// A handle: the mapping that keeps the segment alive and a view of it.
struct NamedMutex {
  NamedMapping* mapping;
  MutexSegment* segment;
};

// Creates the mutex, not owned.  An existing name hands back that mutex and
// sets *already_existed.  nullptr on failure.
NamedMutex* create_mutex(const char* name, const SecurityDescriptor* security,
                         bool* already_existed);
// nullptr when no live mutex has that name or access is refused.
NamedMutex* open_mutex(const char* name);
void close_mutex(NamedMutex* mutex);

// 0 once owned by the calling thread (an abandoned mutex counts as taken).
// Inline: the historian locks sit on this path and should cost no more than
// the mutex itself.
inline int lock_mutex(NamedMutex* mutex) {
  if (mutex == nullptr) return EINVAL;
  int rc = pthread_mutex_lock(&mutex->segment->mutex);
  if (rc == EOWNERDEAD) {
    // The owner died holding it: the mutex is ours, and usable again.
    pthread_mutex_consistent(&mutex->segment->mutex);
    return 0;
  }
  return rc;
}

// 0 when released; non-zero when the calling thread does not own it.
inline int unlock_mutex(NamedMutex* mutex) {
  if (mutex == nullptr) return EINVAL;
  return pthread_mutex_unlock(&mutex->segment->mutex);
}

// Test hook: sees the name of every mutex create and returns true to make
// that create fail as if the system refused it.  nullptr removes it.
using MutexCreateFaultHook = bool (*)(const char* name);
void set_mutex_create_fault_hook(MutexCreateFaultHook hook);

}  // namespace xol::platform
