// A key file written from the bottom up, from records that come in key order:
// the tree a compaction or a bulk load writes.
//
// Leaves take 127 records each and pass one record up between two leaves;
// each internal level takes 128 children and passes one key up between two
// of its nodes, so every node is full.  A level holds back the last 64
// entries past a full node until it knows more follow, so that at the end
// its last one or two nodes share what is left with at least 63 keys each:
// no node but the root is below the minimum, every leaf lies at one depth,
// and the tree has the fewest nodes its record count allows.  Nodes are
// placed one after another as the allocation places them (byte offsets up to
// 2 GiB, node numbers past) and written in that order, in large writes; the
// root word is written last.  Memory stays the same whatever the count: a
// few nodes' worth per level.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "xolsys.h"

namespace xol::btree {

class TreeBuilder {
 public:
  // Writes into the empty file open for writing on fd.  `progress` (may be
  // empty) is called with the records placed so far as nodes are written.
  TreeBuilder(int fd, std::function<void(std::int64_t)> progress = {});
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Places the next record.  false when it comes before the one placed last
  // (equal keys may follow each other) or a write failed (errno says why);
  // the builder then refuses everything that follows.
  bool add(const KeyRecord& record);
  // Writes the last nodes and then bytes 0-3.  false when a write fails.
  bool finish();

  std::int64_t records() const { return records_; }
  // The bytes the file holds once finished.
  std::int64_t file_size() const { return end_; }

 private:
  // One depth of the tree under construction (0: the leaves).  An internal
  // level holds children, each followed by the key that separates it from
  // the next; the last child of the tree's level has none.
  struct Level {
    std::vector<KeyRecord> keys;
    std::vector<NodeRef> children;
    bool wrote = false;  // a node of this level was written
  };

  NodeRef place();
  bool write_leaf(std::size_t count, NodeRef* ref);
  bool write_internal(std::size_t level, std::size_t children, NodeRef* ref);
  bool push_leaf_front();
  bool push_up(std::size_t level, NodeRef child, const KeyRecord* separator);
  bool push_internal_front(std::size_t level);
  bool finish_level(std::size_t level, bool* root_done);
  bool emit(KeyNode* node);
  bool flush();
  bool fail();

  int fd_;
  std::function<void(std::int64_t)> progress_;
  std::vector<Level> levels_;
  KeyRecord last_{};
  std::int64_t records_ = 0;
  std::int64_t placed_ = 0;
  std::int64_t end_ = sizeof(NodeRef);  // nodes follow the root word
  NodeRef root_ = 0;
  bool failed_ = false;
  // Nodes not yet written, consecutive from pending_at_.
  std::vector<unsigned char> pending_;
  std::int64_t pending_at_ = 0;
};

}  // namespace xol::btree
