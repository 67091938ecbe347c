// A bulk load: a new key file written from the bottom up from sorted input
// records and, when it rebuilds a file, the records that file holds, merged
// in key order.  The caller makes the new file beside the key file and puts
// it in place once it is whole (tools: under the old file's write lock, as a
// compaction does), so a load killed at any moment leaves the old file as it
// was.  Library-internal: xolkey's load calls it.
#pragma once

#include <cstdint>
#include <functional>

#include "btree/sorted_runs.h"
#include "xolsys.h"

namespace xol::btree {

struct BulkLoadResult {
  // What stopped the load: nothing, reading the sorted runs back, reading
  // the stored records, or writing the new file.
  enum class Fault { kNone, kRuns, kStored, kNewFile } fault = Fault::kNone;
  int error = 0;               // errno of the fault (0 for damage)
  std::int64_t loaded = 0;     // input records in the new file
  std::int64_t stored = 0;     // records taken over from the old file
  std::int64_t file_size = 0;  // bytes of the new file
};

// Writes into the empty file open for writing as new_fd the tree of the
// records of the key file open as stored_fd (-1: none) and of `input`
// (whose input is finished), in key order; equal keys keep the stored
// records first, then the input records in the order they were read.
// Unless `keep_repeats`, an input record whose key the new file holds
// already (a stored record's, or an input record's read before it) is
// handed to `repeated` and left out; stored records are all kept.
// `progress` (may be empty) sees the records placed so far.
BulkLoadResult write_loaded_tree(int new_fd, int stored_fd, SortedRuns& input, bool keep_repeats,
                                 const std::function<void(const LineRecord&)>& repeated,
                                 const std::function<void(std::int64_t)>& progress);

// 1 when the key file open as fd holds no record (its root is a leaf with
// no keys), 0 when it holds some, -1 when it cannot be read (the reason
// noted, platform/last_reason.h).  Reads through a change a journal holds;
// the caller holds the file's lock.
int key_file_is_empty(int fd);

}  // namespace xol::btree
