// The journal as the library's reads find it: the key file's entry opened
// for reading, never making a journal, and the judge of a committed change.
#include "btree/journal_report.h"

#include "btree/key_file_table.h"

namespace xol::btree {

JournalReport report_journal(int key_fd) {
  using State = JournalReport::State;
  KeyFileHandle handle;
  std::int64_t size = 0;
  // As a read opens it: no journal made, and the long way in (the system
  // asked, not a binding).
  const Result opened = handle.open(key_fd, false, &size, false, false);
  switch (opened) {
    case Result::kOk:
      break;
    case Result::kIoError:
      return {State::kUnreadable, handle.why()};
    default:
      // Refused the way a search is refused: its journal is not trusted or
      // cannot be read, or the key file has names a change would miss.
      return {State::kRefused, handle.why()};
  }
  if (handle.header() == nullptr) return {State::kNone, {}};
  switch (handle.judge(key_fd)) {
    case JournalVerdict::kApplicable:
      return {State::kCommitted, {}};
    case JournalVerdict::kRefused:
      return {State::kRefused, handle.why()};
    case JournalVerdict::kNone:
      break;
  }
  return {State::kIdle, {}};
}

}  // namespace xol::btree
