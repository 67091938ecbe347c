// What the library makes of a key file's journal, for the tools that show
// it (`xolkey stat`, `xolconfig status`): the entry the library's own reads
// open and the judge they ask, so that a tool never calls a journal
// committed that the library would not apply, nor passes over one it
// refuses.  Nothing is written: no journal is made, none is completed or
// cleared.
#pragma once

#include <string>

namespace xol::btree {

struct JournalReport {
  enum class State {
    kNone,        // no journal (or one whose bytes never reached the storage)
    kIdle,        // nothing committed waits: idle, torn, or of another key file
    kCommitted,   // a change a stopped process committed waits to be written
    kRefused,     // the library will not use it; `why` says what was found
    kUnreadable,  // the key file cannot be examined; `why` says why
  };
  State state = State::kNone;
  std::string why;
};

// Reports on the journal of the key file open (for reading at least) as
// key_fd, a descriptor the runtime opened (vyr_openf).  The caller holds
// the key file's read lock, as the library's reads do, so that no change is
// half staged or half written while the judge looks at it.
JournalReport report_journal(int key_fd);

}  // namespace xol::btree
