// The state of a key file's journal ("<key file>-journal") as the tools
// report it: what the library's own reads make of it
// (btree/journal_report.h), without making, completing or clearing one.
#pragma once

#include <string>

namespace xoltool {

struct JournalState {
  // "none" (no journal yet), "idle" (nothing committed waits: idle, or a
  // change torn or of another key file, which is never applied), "committed"
  // (a change that a stopped process committed waits to be written out),
  // "untrusted" (the library will not use it) or "unreadable".
  std::string state;
  std::string reason;  // for untrusted and unreadable: what was found
};

// Opens the key file for reading and judges its journal under its read lock
// (without it once a writer has held the write lock for a second: a
// compaction, restore or bulk load writing a new file).
JournalState journal_state(const std::string& key_path);

// "idle", or "untrusted: owned by uid 1001, ...".
inline std::string journal_text(const JournalState& journal) {
  return journal.reason.empty() ? journal.state : journal.state + ": " + journal.reason;
}

}  // namespace xoltool
