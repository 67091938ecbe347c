// xolkey load's bulk way: a key file that holds no record (or, with
// --rebuild, one that holds records) is written anew from the bottom up
// instead of taking the records one insert at a time.
//
// The input's records are sorted (in memory up to a bound, XOL_LOAD_MEMORY
// bytes, 32 MiB unless set; in sorted runs in a scratch file beside the key
// file past it), merged with the records the key file holds, written as a
// tree of full nodes into a new file beside the key file and renamed over
// it under the key file's write lock, as a compaction does.  Until the
// rename the key file is untouched, so a load killed at any moment leaves it
// as it was, and one that fails changes nothing.  A file that another
// process has open is not replaced (that process would go on with the old
// file): a plain load then goes one insert at a time, --rebuild refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "btree/sorted_runs.h"
#include "tools/keys/key_input.h"
#include "xolsys.h"

namespace xoltool {

// One line of a load: false for a header line ("id,..." as line 1, *error
// left empty) or, with *error, a line that is no record.
bool parse_load_line(const std::string& line, std::size_t number, KeyRecord* record,
                     std::string* error);

// What the bulk way needs of xolkey's session.
struct LoadSession {
  std::string path;  // the key file, native
  bool rebuild = false;
  bool allow_duplicates = false;
  bool skip_existing = false;
  // Takes the archives lock and the write lock of the file the key file's
  // name has now: its descriptor, or -1 with errno.
  std::function<int()> begin_changes;
  std::function<void()> end_changes;
  // A line passed over with the reason, counted as refused.
  std::function<void(std::size_t line, const std::string& why)> refuse_line;
  // A record passed over because its key is held (--skip-existing).
  std::function<void()> skip;
  // Loads sorted records one insert at a time after all, as a plain load
  // does (when another process opened the file meanwhile); false to stop.
  std::function<bool(const std::vector<xol::btree::LineRecord>&)> insert;
};

// Whether the load goes the bulk way: --rebuild, or a key file that holds
// no record and that no other process has open.  false with *refusal for
// --rebuild of a file another process has open (or that cannot be locked).
bool load_in_bulk(const LoadSession& session, std::string* refusal);

// Reads the input and loads it the bulk way.  The records loaded in
// *loaded (those the inserts took after all are counted by `insert`);
// false with the reason in *failure when it stopped: the key file is then
// as it was.  An interrupt (interrupted()) stops it before the key file is
// replaced, which is then as it was too.
bool bulk_load(const LoadSession& session, InputLines& input, bool progress, std::size_t* loaded,
               std::string* failure);

}  // namespace xoltool
