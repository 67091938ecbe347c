#include "platform/mapped_read.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/fork_safe_mutex.h"

namespace xol::platform {
namespace {

// The copy this thread is inside, if any.
struct Guard {
  sigjmp_buf jump;
  const char* begin;
  const char* end;
};
thread_local Guard* active = nullptr;

struct sigaction previous {};
std::atomic<bool> installed{false};
ForkSafeMutex installing;

void on_bus_error(int signal, siginfo_t* info, void* context) {
  Guard* g = active;
  const char* at = static_cast<const char*>(info->si_addr);
  if (g != nullptr && at >= g->begin && at < g->end) siglongjmp(g->jump, 1);
  // Not ours: whatever was there before us handles it (a host program's
  // handler, or the default action: the process ends with SIGBUS).
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) return previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
             previous.sa_handler != nullptr) {
    return previous.sa_handler(signal);
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void install() {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  // SA_NODEFER: the jump out of the handler must not leave SIGBUS blocked.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous);
}

}  // namespace

bool guarded_run(const void* mapped, std::size_t count, void (*body)(void*), void* context) {
  if (!installed.load(std::memory_order_acquire)) {
    std::lock_guard<ForkSafeMutex> guard(installing);
    if (!installed.load(std::memory_order_relaxed)) {
      install();
      installed.store(true, std::memory_order_release);
    }
  }
  Guard g;
  g.begin = static_cast<const char*>(mapped);
  g.end = g.begin + count;
  Guard* const outer = active;
  // No signal mask saved: nothing is blocked while the body runs.
  if (sigsetjmp(g.jump, 0) != 0) {
    active = outer;
    return false;
  }
  active = &g;
  // The fences keep the compiler from moving the stores across the body
  // (which, to it, may not read `active`): the signal handler relies on them.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  body(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active = outer;
  return true;
}

bool guarded_copy(void* out, const void* mapped, std::size_t count) {
  struct Copy {
    void* out;
    const void* from;
    std::size_t count;
  } copy{out, mapped, count};
  return guarded_run(
      mapped, count,
      [](void* c) {
        Copy* p = static_cast<Copy*>(c);
        std::memcpy(p->out, p->from, p->count);
      },
      &copy);
}

}  // namespace xol::platform
