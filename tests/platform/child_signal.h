// A pipe between a test and its forked children: one side reports a step,
// the other waits for it (with a generous limit so that a fault shows as a
// failure, not as a hung test).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace xol::test {

class ChildSignal {
 public:
  ChildSignal() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ChildSignal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  ChildSignal(const ChildSignal&) = delete;
  ChildSignal& operator=(const ChildSignal&) = delete;

  void send(char byte = '!') const {
    ssize_t ignored = ::write(fds_[1], &byte, 1);
    (void)ignored;
  }
  // True when a byte arrived within `milliseconds`.
  bool wait(int milliseconds = 10000) const {
    pollfd entry{fds_[0], POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) != 1) return false;
    char byte;
    return ::read(fds_[0], &byte, 1) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace xol::test
