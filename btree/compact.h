// A fresh key file from records in key order: the tree a compaction writes.
//
// Insert and delete churn leaves nodes half empty and never reuses a node, so
// a key file only grows.  build_key_file writes the same records into a new
// file whose nodes are as full as their count allows (btree/tree_builder.h:
// 127 keys, and 128 children, but in the last node or two of a level; every
// node but the root keeps at least 63), all leaves at one depth, nodes placed
// one after another as the allocation places them.  Library-internal: the
// tools' compaction calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "xolsys.h"

namespace xol::btree {

// Writes the tree of `records` (ascending in key order) into the empty file
// open for writing on fd, root word included, with positioned writes.
// `progress` (may be empty) is called with the records placed so far.
// false when a write fails or the records are not in key order.
bool build_key_file(int fd, const std::vector<KeyRecord>& records,
                    const std::function<void(std::int64_t)>& progress);

}  // namespace xol::btree
