// The statistics of a key file, as `xolkey stat` prints them: the tree's
// levels with their nodes and fill, the records, the file's size and the
// bytes the tree does not use (nodes left behind by merges and lost root
// levels, which only compaction gives back), and the journal's state.
#pragma once

#include <string>

#include "btree/checker.h"
#include "tools/support/journal_state.h"

namespace xoltool {

// Text, or with `json` one JSON object, on standard output.
void print_key_stat(const std::string& path, const xol::btree::KeyFileReport& report,
                    const JournalState& journal, bool json);

}  // namespace xoltool
