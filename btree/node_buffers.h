// The node buffers of one change.  A change walks down reading nodes in
// place (in the key file's mapping or the journal) and copies a node into a
// buffer of its own only when it is to change it, so a change that writes
// one leaf copies one node.
#pragma once

#include "btree/node_io.h"

namespace xol::btree {

// A node met on the way down.  `view` shows it, read in place where it can
// be; `own` is its buffer, which holds the node once it is to change.  A
// node handed to an exported step is its own buffer.
struct HeldNode {
  const KeyNode* view = nullptr;
  KeyNode* own = nullptr;

  // The node's image to change: copied into `own` the first time.
  KeyNode* changed() {
    if (view != own) {
      *own = *view;
      view = own;
    }
    return own;
  }
};

// The buffers one change takes its nodes' `own` from.
template <int N>
struct NodeBuffers {
  KeyNode nodes[N];

  // A buffer none of a, b, c is.
  KeyNode* spare(const KeyNode* a, const KeyNode* b = nullptr, const KeyNode* c = nullptr) {
    KeyNode* k = nodes;
    while (k == a || k == b || k == c) ++k;
    return k;
  }
};

}  // namespace xol::btree
