#include "platform/named_mutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/named_mapping.h"

namespace xol::platform {

namespace {

// "XMTX": written last by the creator, checked by every opener.
constexpr std::uint32_t kMutexMagic = 0x58544d58;

std::atomic<MutexCreateFaultHook> g_create_fault{nullptr};

bool initialise_segment(void* view, void*) {
  auto* segment = static_cast<MutexSegment*>(view);
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&segment->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (ok) segment->magic = kMutexMagic;
  return ok;
}

}  // namespace

namespace {

// Maps the segment of an opened or created mapping into a mutex handle; the
// mapping is closed again when it does not hold an initialised mutex.
NamedMutex* attach(NamedMapping* mapping) {
  if (mapping == nullptr) return nullptr;
  void* view = mapping_size(mapping) >= sizeof(MutexSegment)
                   ? map_view(mapping, 0, sizeof(MutexSegment))
                   : nullptr;
  auto* segment = static_cast<MutexSegment*>(view);
  if (segment == nullptr || segment->magic != kMutexMagic) {
    if (segment != nullptr) unmap_view(segment, sizeof(MutexSegment));
    close_mapping(mapping);
    return nullptr;
  }
  auto* mutex = new (std::nothrow) NamedMutex{mapping, segment};
  if (mutex == nullptr) {
    unmap_view(segment, sizeof(MutexSegment));
    close_mapping(mapping);
  }
  return mutex;
}

}  // namespace

void set_mutex_create_fault_hook(MutexCreateFaultHook hook) { g_create_fault.store(hook); }

NamedMutex* create_mutex(const char* name, const SecurityDescriptor* security,
                         bool* already_existed) {
  if (already_existed != nullptr) *already_existed = false;
  MutexCreateFaultHook hook = g_create_fault.load();
  if (hook != nullptr && hook(name)) return nullptr;
  bool existed = false;
  NamedMapping* mapping = create_mapping_initialised(name, sizeof(MutexSegment), security, &existed,
                                                     initialise_segment, nullptr);
  NamedMutex* mutex = attach(mapping);
  if (mutex != nullptr && already_existed != nullptr) *already_existed = existed;
  return mutex;
}

NamedMutex* open_mutex(const char* name) { return attach(open_mapping(name)); }

void close_mutex(NamedMutex* mutex) {
  if (mutex == nullptr) return;
  unmap_view(mutex->segment, sizeof(MutexSegment));
  close_mapping(mutex->mapping);
  delete mutex;
}

}  // namespace xol::platform
