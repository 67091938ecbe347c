#include "tools/support/journal_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "btree/journal_inspection.h"
#include "vyr.h"

namespace xoltool {
namespace {

JournalState words_of(const xol::btree::JournalInspection& inspection) {
  using State = xol::btree::JournalInspection::State;
  switch (inspection.state) {
    case State::kNone:
      return {"none", ""};
    case State::kIdle:
      return {"idle", ""};
    case State::kCommitted:
      return {"committed", ""};
    case State::kRefused:
      return {"untrusted", inspection.why};
    case State::kUnreadable:
      break;
  }
  return {"unreadable", inspection.why};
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
  // Under the read lock, as the library reads: no change is staged or
  // written out meanwhile.
  if (vyr_lockf_read(fd) != 0) {
    const int error = errno;
    vyr_closef(fd);
    return {"unreadable", "the key file cannot be locked: " + std::string(std::strerror(error))};
  }
  const JournalState state = words_of(xol::btree::inspect_journal(fd));
  vyr_unlockf(fd);
  vyr_closef(fd);
  return state;
}

}  // namespace xoltool
