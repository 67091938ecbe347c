/*
 * Notes in a forked child which descriptors it shares with its parent, and gives one an open file
 * description of its own when own_description is first called for it. The fork handler lists
 * /proc/self/fd and sets one bit per number; own_description tests the bit, reopens the file under
 * a mutex and clears the bit on success. forget_inherited clears it ahead of a close, so that a
 * reused number is not reopened for nothing.
 */
#include "platform/inherited_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fork_safe_mutex.h"
#include "platform/last_reason.h"

namespace xol::platform {
namespace {

constexpr int kTracked = 1 << 20;
// Descriptor 130 is bit 2 of word 2.
constexpr int kWordBits = 64;

// One bit per descriptor number: open at the last fork and not yet given a
// description of this process.
std::atomic<std::uint64_t> inherited[kTracked / kWordBits];
std::atomic<bool> forked{false};
int highest_word = -1;  // written only in the child handler

// Runs in the child right after fork, single-threaded: raw system calls and
// no allocation, since the parent's other threads may have held any lock.
void note_inherited() {
  // When a child forks again, the marks it copied are stale: a descriptor it had reopened is now
  // shared with its own child. So the list is rebuilt from nothing.
  for (int w = 0; w <= highest_word; ++w) inherited[w].store(0, std::memory_order_relaxed);
  highest_word = -1;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    forked.store(true, std::memory_order_release);
    return;
  }
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Advanced before the checks, since a continue below would otherwise see the same entry for
      // ever.
      at += entry->d_reclen;
      int fd = 0;
      const char* c = entry->d_name;
      if (*c < '0' || *c > '9') continue;
      // Stopping at kTracked keeps the number far below int overflow.
      for (; *c >= '0' && *c <= '9' && fd < kTracked; ++c) fd = fd * 10 + (*c - '0');
      // The child opened dir itself just above, so it is not inherited.
      if (*c != '\0' || fd >= kTracked || fd == dir) continue;
      inherited[fd / kWordBits].fetch_or(std::uint64_t{1} << (fd % kWordBits),
                                         std::memory_order_relaxed);
      if (fd / kWordBits > highest_word) highest_word = fd / kWordBits;
    }
  }
  ::close(dir);
  forked.store(true, std::memory_order_release);
}

[[maybe_unused]] const bool registered = ::pthread_atfork(nullptr, nullptr, note_inherited) == 0;

bool is_marked(int fd) {
  return (inherited[fd / kWordBits].load(std::memory_order_acquire) >> (fd % kWordBits)) & 1;
}

void unmark(int fd) {
  // Atomic, as other threads may be clearing neighbouring bits of the same word.
  inherited[fd / kWordBits].fetch_and(~(std::uint64_t{1} << (fd % kWordBits)),
                                      std::memory_order_release);
}

int reopen_in_place(int fd) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return errno;
  if (!S_ISREG(before.st_mode)) return EINVAL;
  const int status = ::fcntl(fd, F_GETFL);
  const int descriptor_flags = ::fcntl(fd, F_GETFD);
  if (status < 0 || descriptor_flags < 0) return errno;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int kept = status & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_SYNC | O_DSYNC | O_DIRECT);
  const int fresh = ::open(link, kept | O_CLOEXEC | O_NOCTTY);
  if (fresh < 0) return errno;
  struct stat after {};
  int error = 0;
  if (::fstat(fresh, &after) != 0) {
    error = errno;
  } else if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    error = ESTALE;  // the link led elsewhere: not the same file
  } else {
    // The offset is copied before dup3, which drops the old description from this number.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && ::lseek(fresh, position, SEEK_SET) < 0) error = errno;
    // dup3 swaps the description in one step, so the number is never free for another thread's
    // open to take.
    if (error == 0 && ::dup3(fresh, fd, (descriptor_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) < 0)
      error = errno;
  }
  ::close(fresh);
  return error;
}

ForkSafeMutex reopening;

}  // namespace

int own_description(int fd) {
  if (!forked.load(std::memory_order_acquire) || fd < 0 || fd >= kTracked || !is_marked(fd))
    return 0;
  std::lock_guard<ForkSafeMutex> guard(reopening);
  if (!is_marked(fd)) return 0;  // another thread did it meanwhile
  const int error = reopen_in_place(fd);
  // On failure the mark stays, so the next call tries again.
  if (error == 0) {
    unmark(fd);
  } else {
    note_reason("descriptor " + std::to_string(fd) +
                " was inherited from the parent process and could not be opened again for "
                "locks of this process's own: " +
                std::strerror(error));
  }
  return error;
}

void forget_inherited(int fd) {
  if (forked.load(std::memory_order_relaxed) && fd >= 0 && fd < kTracked && is_marked(fd))
    unmark(fd);
}

}  // namespace xol::platform
