#include "tools/support/journal_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "btree/journal_report.h"
#include "platform/file_io.h"
#include "vyr.h"

namespace xoltool {
namespace {

// How long the journal's state waits for a writer to let go: 100 times
// 10 ms.
constexpr int kLockAttempts = 100;
constexpr int kLockPauseMicroseconds = 10000;

JournalState words_of(const xol::btree::JournalReport& report) {
  using State = xol::btree::JournalReport::State;
  switch (report.state) {
    case State::kNone:
      return {"none", ""};
    case State::kIdle:
      return {"idle", ""};
    case State::kCommitted:
      return {"committed", ""};
    case State::kRefused:
      return {"untrusted", report.why};
    case State::kUnreadable:
      break;
  }
  return {"unreadable", report.why};
}

}  // namespace

JournalState journal_state(const std::string& key_path) {
  // (A FIFO planted at the name would hold the open up.)
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0)
    return {"unreadable", "the key file: " + std::string(std::strerror(errno))};
  if (!S_ISREG(st.st_mode)) return {"unreadable", "the key file is not a regular file"};
  const int fd = vyr_openf(key_path.c_str(), 0, 0);
  if (fd < 0) return {"unreadable", "the key file: " + std::string(std::strerror(errno))};
  // Under the read lock, as the library reads, so that no change is staged
  // or written out meanwhile.  A writer holds the write lock for a change
  // (microseconds), but a compaction, restore or bulk load holds it while
  // it writes a whole new file, leaving the journal alone: after a while
  // the journal is judged without the lock rather than the status waiting
  // for the rewrite.
  int error = EAGAIN;
  for (int attempt = 0; attempt < kLockAttempts && (error == EAGAIN || error == EACCES);
       ++attempt) {
    if (attempt > 0) vyr_nap(kLockPauseMicroseconds);
    error = xol::platform::range_lock(fd, false, 0, 0, false);
  }
  if (error != 0 && error != EAGAIN && error != EACCES) {
    vyr_closef(fd);
    return {"unreadable", "the key file cannot be locked: " + std::string(std::strerror(error))};
  }
  JournalState state = words_of(xol::btree::report_journal(fd));
  if (error == 0) vyr_unlockf(fd);
  vyr_closef(fd);
  return state;
}

}  // namespace xoltool
