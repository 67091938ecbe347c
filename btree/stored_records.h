// The records of a key file in key order, read node by node from the root
// down, for a load that rebuilds the file with them.  Every node is checked
// as the operations check it (btree/node_io.h); memory is one node a level.
// Reads the file itself: the caller holds its lock and has completed any
// change a journal holds.
#pragma once

#include <vector>

#include "btree/node_io.h"

namespace xol::btree {

class StoredRecords {
 public:
  explicit StoredRecords(int fd) : fd_(fd) { stack_.reserve(kMaxLevels); }
  // The next record; false at the end or when a node cannot be read or is
  // damaged (failed() then).
  bool next(KeyRecord* out);
  bool failed() const { return failed_; }

 private:
  struct Frame {
    KeyNode node;
    int slot;  // a leaf: the next key; internal: the next key after its child
  };
  bool enter(NodeRef ref);

  int fd_;
  std::vector<Frame> stack_;
  Path path_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace xol::btree
