#include "btree/compact.h"

#include <cstring>

#include "btree/node_io.h"
#include "platform/file_io.h"

namespace xol::btree {
namespace {

// The most records a subtree of `height` levels holds (1: a leaf).
std::int64_t capacity(int height) {
  std::int64_t c = kMaxKeys;
  for (int h = 1; h < height; ++h) c = kMaxKeys + (kMaxKeys + 1) * c;
  return c;
}

// The leaf levels' count: the fewest that hold n records.
int height_for(std::int64_t n) {
  int height = 1;
  while (capacity(height) < n) ++height;
  return height;
}

// How many children a subtree of n records and `height` levels (above 1)
// takes: as few as can hold it, one record between two children.
std::int64_t children_for(std::int64_t n, int height) {
  const std::int64_t below = capacity(height - 1);
  return (n + 1 + below) / (below + 1);
}

// The next node's reference after `*end`, the file's end so far, which it
// advances: byte offsets up to 2 GiB, node numbers past.
NodeRef place_node(std::int64_t* end) {
  if (*end <= INT32_MAX) {
    const auto ref = static_cast<NodeRef>(*end);
    *end += kNodeSize;
    return ref;
  }
  const std::int64_t number = (*end + kNodeAlign - 1) / kNodeAlign;
  *end = (number + 1) * kNodeAlign;
  return static_cast<NodeRef>(-number);
}

// The nodes of the subtree of n records with `height` levels.  Its children
// hold one of two counts, so the walk goes down two ways a level.
std::int64_t nodes_for(std::int64_t n, int height) {
  if (height == 1) return 1;
  const std::int64_t children = children_for(n, height);
  const std::int64_t in_children = n - (children - 1);
  const std::int64_t larger = in_children % children;
  const std::int64_t count = in_children / children;
  std::int64_t nodes = 1 + (children - larger) * nodes_for(count, height - 1);
  if (larger > 0) nodes += larger * nodes_for(count + 1, height - 1);
  return nodes;
}

class TreeWriter {
 public:
  TreeWriter(int fd, const std::vector<KeyRecord>& records,
             const std::function<void(std::int64_t)>& progress)
      : fd_(fd), records_(records), progress_(progress) {}

  bool write_tree() {
    for (std::size_t i = 1; i < records_.size(); ++i)
      if (key_less(records_[i], records_[i - 1])) return false;
    const auto n = static_cast<std::int64_t>(records_.size());
    const int height = height_for(n);
    NodeRef root = 0;
    if (!subtree(0, n, height, &root)) return false;
    return platform::file_pwrite(fd_, &root, sizeof root, 0) == sizeof root;
  }

 private:
  // Writes the subtree of records [first, first + n) with `height` levels
  // and returns its root.  A subtree of more than one level takes as few
  // children as can hold it and shares the records out evenly, one record
  // between two children.
  bool subtree(std::int64_t first, std::int64_t n, int height, NodeRef* ref) {
    KeyNode node{};
    node.self_ref = place_node(&end_);
    node.is_leaf = height == 1;
    if (height == 1) {
      node.key_count = static_cast<std::int32_t>(n);
      if (n > 0)
        std::memcpy(node.keys, records_.data() + first, static_cast<std::size_t>(n) * sizeof(KeyRecord));
      placed_ += n;
    } else {
      const std::int64_t children = children_for(n, height);
      const std::int64_t in_children = n - (children - 1);
      std::int64_t at = first;
      for (std::int64_t c = 0; c < children; ++c) {
        const std::int64_t count = in_children / children + (c < in_children % children ? 1 : 0);
        if (!subtree(at, count, height - 1, &node.children[c])) return false;
        at += count;
        if (c + 1 < children) {
          node.keys[node.key_count++] = records_[static_cast<std::size_t>(at++)];
          ++placed_;
        }
      }
    }
    if (platform::file_pwrite(fd_, &node, sizeof node, node_offset(node.self_ref)) !=
        sizeof node)
      return false;
    if (progress_) progress_(placed_);
    *ref = node.self_ref;
    return true;
  }

  int fd_;
  const std::vector<KeyRecord>& records_;
  const std::function<void(std::int64_t)>& progress_;
  std::int64_t end_ = sizeof(NodeRef);  // nodes follow the root word
  std::int64_t placed_ = 0;
};

}  // namespace

bool build_key_file(int fd, const std::vector<KeyRecord>& records,
                    const std::function<void(std::int64_t)>& progress) {
  return TreeWriter(fd, records, progress).write_tree();
}

std::int64_t compacted_file_size(std::int64_t records) {
  std::int64_t end = sizeof(NodeRef);
  const std::int64_t nodes = nodes_for(records, height_for(records));
  for (std::int64_t i = 0; i < nodes; ++i) place_node(&end);
  return end;
}

}  // namespace xol::btree
