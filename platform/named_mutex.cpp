#include "platform/named_mutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// True when a thread of this process owns the mutex.  The futex word of a
// robust mutex holds its owner's thread id; tgkill with signal 0 tells
// whether that thread belongs to this process.
bool owned_in_this_process(const MutexSegment* segment) {
  unsigned owner =
      static_cast<unsigned>(__atomic_load_n(&segment->mutex.__data.__lock, __ATOMIC_RELAXED)) &
      FUTEX_TID_MASK;
  return owner != 0 && ::syscall(SYS_tgkill, ::getpid(), owner, 0) == 0;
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
  // The C library chains the robust mutexes a thread owns through the mutexes
  // themselves, so an owned mutex must stay mapped until its owner lets it go
  // or ends; its view stays for the life of the process (and keeps the
  // object, as a view does).  Closing an owned mutex is allowed on Windows.
  if (!owned_in_this_process(mutex->segment)) {
    unmap_view(mutex->segment, sizeof(MutexSegment));
  }
  close_mapping(mutex->mapping);
  delete mutex;
}

}  // namespace xol::platform
