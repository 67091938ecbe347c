// Entries left behind by a change that stopped between two node writes.
//
// The changes write their nodes in an order that never drops a record from
// the tree: whatever moves between nodes is first written to its new place
// and only then removed from its old one.  A change cut short therefore may
// leave the moved entries in both places.  Such a leftover has one of two
// shapes, both seen from the parent node and one sibling:
//
//   stale tail  child j holds keys (and, when internal, children) past its
//               parent's separator j: a split whose last write (the shrunk
//               node) is missing, a merge whose parent write is missing, or
//               a borrow between child j and child j+1 that is half done.
//               In an internal child the first stale child reference is the
//               first child of child j+1; in a leaf the stale keys lie above
//               separator j, preceded by a copy of it.
//   stale head  internal child j (j > 0) starts with a copy of separator
//               j-1 over a child reference that is also the last child of
//               child j-1: a borrow between those two that is half done.
//
// Searches never reach these entries (a descent enters a child only on its
// side of the separators), so they need no repair.  Changes drop them from
// every child they read and write the child back before going on, so no
// later borrow or merge can pick them up.  Leftover copies of single records
// in leaves (a separator copied down by a borrow, a replacement key of an
// internal deletion) are valid tree entries that merely repeat a record;
// they stay, and a later deletion of that key removes one copy at a time.
#pragma once

#include "btree/node_io.h"

namespace xol::btree {

enum class Settle { kClean, kDropped, kFailed };

// Drops the stale entries of `child`, the image of parent.children[slot]
// read below `path` (which ends at the parent), from the image only.  Reads
// at most one sibling.  kFailed when that sibling cannot be read.
Settle drop_stale_entries(int fd, const Path& path, const KeyNode& parent, int slot,
                          KeyNode* child);

// For changes: reads child `slot` of `parent`, drops stale entries and, when
// there were any, writes the child back before it is used.
bool enter_child(int fd, const Path& path, const KeyNode& parent, int slot, KeyNode* child);

}  // namespace xol::btree
