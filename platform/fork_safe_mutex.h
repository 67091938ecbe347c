// A process-local mutex that a fork never leaves locked in the child.
//
// fork copies only the calling thread; a std::mutex that another thread held
// at that instant stays locked in the child for ever, and the child's first
// call that needs it hangs.  Every ForkSafeMutex is taken before a fork
// (pthread_atfork), so the data it guards is consistent when the process is
// copied, and released again in parent and child.  None of these mutexes is
// ever held while another is taken, so taking them all cannot deadlock.
//
// Thread safety: as std::mutex.  Meant for objects of static storage duration
// (at most 32 of them); it satisfies Lockable, so std::lock_guard works.
#pragma once

#include <mutex>

namespace xol::platform {

class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
  int slot_;
};

}  // namespace xol::platform
