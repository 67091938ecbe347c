// The state of a key file's journal ("<key file>-journal") as the tools
// report it, read from its header without opening it for writing or making
// it.
#pragma once

#include <string>

namespace xoltool {

struct JournalState {
  // "none" (no journal yet), "idle", "committed" (a change that a stopped
  // process committed waits to be written out), "untrusted" (the library
  // will not use it) or "unreadable".
  std::string state;
  std::string reason;  // for untrusted and unreadable: what was found
};

// Trusted or not by the library's own rule (platform/side_file.h).
JournalState journal_state(const std::string& key_path);

// "idle", or "untrusted: owned by uid 1001, ...".
std::string journal_text(const JournalState& journal);

}  // namespace xoltool
