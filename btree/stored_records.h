// The records of a key file in key order, read node by node from the root
// down, for a load that rebuilds the file with them.  Every node is checked
// as the operations check it (btree/node_io.h); memory is one node a level.
// The caller holds the file's lock; a change a journal holds is read
// through, as any read does.
#pragma once

#include <vector>

#include "btree/node_io.h"
#include "btree/operation.h"

namespace xol::btree {

class StoredRecords {
 public:
  explicit StoredRecords(int fd) : op_(fd, Operation::Mode::kRead) { stack_.reserve(kMaxLevels); }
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

  Operation op_;
  std::vector<Frame> stack_;
  Path path_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace xol::btree
