/*
 * Walks the tree in order without recursion: enter() stacks one frame per level down to a leftmost
 * leaf, and next() takes the top frame's next key, popping frames that have none left.
 */
#include "btree/stored_records.h"

namespace xol::btree {

// Reads the node and goes down its first children to the leftmost leaf.
bool StoredRecords::enter(NodeRef ref) {
  for (;;) {
    Frame frame{};
    const bool ok = path_.depth == 0 ? read_node(op_, ref, &frame.node)
                                     : read_child(op_, path_, ref, &frame.node);
    // An internal node without keys fails the walk, except at the root, which then yields no
    // records.
    if (!ok || (!frame.node.is_leaf && frame.node.key_count == 0 && path_.depth > 0)) {
      failed_ = true;
      return false;
    }
    path_.push(ref);
    stack_.push_back(frame);
    if (frame.node.is_leaf || frame.node.key_count == 0) return true;
    ref = frame.node.children[0];
  }
}

bool StoredRecords::next(KeyRecord* out) {
  if (failed_) return false;
  if (!started_) {
    started_ = true;
    NodeRef root = 0;
    if (op_.begin() != Result::kOk || !read_root(op_, &root) || !enter(root)) {
      failed_ = true;
      return false;
    }
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.slot < top.node.key_count) {
      *out = top.node.keys[top.slot++];
      // The slot has already moved on: taking key 0 makes it 1, so children[1] is walked before
      // key 1.
      if (!top.node.is_leaf && !enter(top.node.children[top.slot])) return false;
      return true;
    }
    stack_.pop_back();
    --path_.depth;
  }
  return false;
}

}  // namespace xol::btree
