// The statistics of a key file, as `xolkey stat` prints them: the tree's
// levels with their nodes and fill, the records, the file's size and the
// bytes the tree does not use (nodes left behind by merges and lost root
// levels, which only compaction gives back), and the journal's state.
#pragma once

#include <string>

#include "btree/checker.h"
#include "tools/support/journal_state.h"

namespace xoltool {

// The share of the file's node slots that records fill: the records over
// what every node the file has room for could hold (a compacted file comes
// near 1; nodes left behind by merges and half-empty nodes lower it).  0 for
// a file with no node.
double key_file_fill(const xol::btree::KeyFileReport& report);

// Text, or with `json` one JSON object, on standard output.
void print_key_stat(const std::string& path, const xol::btree::KeyFileReport& report,
                    const JournalState& journal, bool json);

}  // namespace xoltool
