// Reads and writes of the key file's nodes (btree/node_format.h) through an
// operation, shared by search, insertion, deletion and update, and the path
// that bounds a walk.
#pragma once

#include <cstdint>

#include "btree/node_format.h"

namespace xol::btree {

// The nodes from the root (or the node an exported step was handed) down to
// the node being worked on, so a child pointing back up is refused and the
// depth stays bounded.  `root_known` tells whether path[0] is the file's root.
struct Path {
  NodeRef refs[kMaxLevels];
  int depth = 0;  // nodes in refs
  bool root_known = false;

  bool contains(NodeRef ref) const {
    for (int i = 0; i < depth; ++i)
      if (refs[i] == ref) return true;
    return false;
  }
  // Room for one more node below the current one.
  bool can_descend() const { return depth < kMaxLevels; }
  void push(NodeRef ref) { refs[depth++] = ref; }

  // The path of a walk that starts at the file's root.
  static Path from_root(NodeRef root) {
    Path p;
    p.push(root);
    p.root_known = true;
    return p;
  }
  // The path of an exported step handed some node image.
  static Path from_node(const KeyNode* node) {
    Path p;
    p.push(node->self_ref);
    return p;
  }
  // The path one level down, through `ref`.
  Path below(NodeRef ref) const {
    Path p = *this;
    p.push(ref);
    return p;
  }
};

class Operation;  // btree/operation.h

// Reads and writes go through the operation they are handed: reads see what
// its change staged, writes and allocations are staged in it and reach the
// file when it commits.  A failure is recorded in the operation (the first
// reason counts).
//
// Reads the 4-byte root reference.
bool read_root(Operation& op, NodeRef* root);
// Reads the 5096 bytes at the node's offset and checks the image.
bool read_node(Operation& op, NodeRef ref, KeyNode* node);
// read_node for a child about to be entered below `path`: refuses a
// reference that is implausible, already on the path, or too deep.
bool read_child(Operation& op, const Path& path, NodeRef ref, KeyNode* node);
// read_node and read_child for reading only: the image may be the node in
// place in the key file's mapping or the journal (while guarded steps run)
// or a copy in `buffer`.  nullptr when the node cannot be read or fails the
// checks.
const KeyNode* view_node(Operation& op, NodeRef ref, KeyNode* buffer);
const KeyNode* view_child(Operation& op, const Path& path, NodeRef ref, KeyNode* buffer);
// read_child (view_child) of parent.children[slot], slot in 0..key_count.
bool enter_child(Operation& op, const Path& path, const KeyNode& parent, int slot, KeyNode* child);
const KeyNode* view_entered(Operation& op, const Path& path, const KeyNode& parent, int slot,
                            KeyNode* buffer);
// Writes the node at its self_ref; refuses (as damage) an image whose keys
// do not ascend.
bool write_node(Operation& op, const KeyNode* node);
// Writes `record` over key `slot` of `node` (the node as it is now, read in
// place or copied): only the record's 36 bytes are staged, so an update
// copies, sums and compares 36 bytes rather than the node.  Refuses (as
// damage) a record that would not sort between its neighbours, or a node
// whose keys do not ascend, as write_node does.
bool write_record(Operation& op, const KeyNode& node, int slot, const KeyRecord& record);
// Writes bytes 0-3.
bool write_root(Operation& op, NodeRef root);
// Places a zero node at the end (two when the end is not on a 5096 boundary
// above 2 GiB) and returns its reference.
bool allocate_node(Operation& op, NodeRef* ref);

// Counts of the tree reshapes, so tests can show that a workload took every
// path.  Process-wide, relaxed atomics.
enum class Reshape {
  kLeafSplit,
  kInternalSplit,
  kRootGrowth,
  kBorrowLeft,
  kBorrowRight,
  kMerge,
  kRootShrink,
  kCount
};
void count_reshape(Reshape kind);
std::int64_t reshape_count(Reshape kind);

}  // namespace xol::btree
