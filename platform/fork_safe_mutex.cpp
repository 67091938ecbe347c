#include "platform/fork_safe_mutex.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace xol::platform {
namespace {

constexpr int kMaxMutexes = 32;
std::atomic<ForkSafeMutex*> registered[kMaxMutexes];
std::atomic<int> reserved{0};

// The mutexes this thread took before its fork: a mutex registered while the
// fork runs is not among them and must not be released after it.  Parent and
// child run their handler in the forking thread, so each sees this list.
thread_local ForkSafeMutex* taken[kMaxMutexes];
thread_local int taken_count = 0;

void lock_all() {
  taken_count = 0;
  const int n = reserved.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxMutexes; ++i) {
    if (ForkSafeMutex* m = registered[i].load(std::memory_order_acquire)) {
      m->lock();
      taken[taken_count++] = m;
    }
  }
}

void unlock_all() {
  while (taken_count > 0) taken[--taken_count]->unlock();
}

}  // namespace

ForkSafeMutex::ForkSafeMutex() {
  static const bool handlers = ::pthread_atfork(lock_all, unlock_all, unlock_all) == 0;
  slot_ = reserved.fetch_add(1, std::memory_order_acq_rel);
  // Both are programming or start-up errors that would leave a child hanging.
  if (!handlers || slot_ >= kMaxMutexes) std::abort();
  registered[slot_].store(this, std::memory_order_release);
}

ForkSafeMutex::~ForkSafeMutex() { registered[slot_].store(nullptr, std::memory_order_release); }

}  // namespace xol::platform
