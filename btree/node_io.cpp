// Root and node reads and writes, node allocation, and the reshape counters.
#include "btree/node_io.h"

#include <atomic>
#include <cstring>

#include "vyr.h"

namespace xol::btree {
namespace {

const KeyNode kZeroNode{};

bool seek_to(int fd, std::int64_t offset) {
  std::uint64_t bits = static_cast<std::uint64_t>(offset);
  return vyr_lseek64(fd, static_cast<std::uint32_t>(bits), static_cast<std::int32_t>(bits >> 32),
                     0) == offset;
}

bool write_at(int fd, std::int64_t offset, const void* data, int count) {
  if (!seek_to(fd, offset) || vyr_writef(fd, data, count) != count) return false;
  mirror_write(offset, data, count);
  return true;
}

std::atomic<std::int64_t> reshapes[static_cast<int>(Reshape::kCount)];

}  // namespace

bool image_is_sane(const KeyNode* node) {
  return plausible_ref(node->self_ref) && node->key_count >= 0 && node->key_count <= kMaxKeys;
}

bool read_root(int fd, NodeRef* root) {
  NodeRef value;
  if (!seek_to(fd, 0) || vyr_readf(fd, &value, sizeof value) != sizeof value) return false;
  if (!plausible_ref(value)) return false;
  *root = value;
  return true;
}

bool read_node(int fd, NodeRef ref, KeyNode* node) {
  if (!plausible_ref(ref)) return false;
  if (!seek_to(fd, node_offset(ref)) || vyr_readf(fd, node, kNodeSize) != kNodeSize) return false;
  return node->self_ref == ref && image_is_sane(node);
}

bool read_child(int fd, const Path& path, NodeRef ref, KeyNode* node) {
  if (!path.can_descend() || path.contains(ref)) return false;
  return read_node(fd, ref, node);
}

bool write_node(int fd, const KeyNode* node) {
  if (!image_is_sane(node)) return false;
  return write_at(fd, node_offset(node->self_ref), node, kNodeSize);
}

bool write_root(int fd, NodeRef root) {
  if (!plausible_ref(root)) return false;
  return write_at(fd, 0, &root, sizeof root);
}

bool allocate_node(int fd, NodeRef* ref) {
  std::int64_t end = vyr_lseek64(fd, 0, 0, 2);
  if (end < 0) return false;
  // A fresh file: keep byte 0-3 for the root reference.
  if (end < 4) return false;
  if (vyr_writef(fd, &kZeroNode, kNodeSize) != kNodeSize) return false;
  mirror_write(end, &kZeroNode, kNodeSize);
  if (end <= INT32_MAX) {
    *ref = static_cast<NodeRef>(end);
    return true;
  }
  std::int64_t number = end / kNodeAlign;
  if (number * kNodeAlign != end) {
    // Past 2 GiB a node must start on a 5096 boundary: the next one up.
    ++number;
    if (!write_at(fd, number * kNodeAlign, &kZeroNode, kNodeSize)) return false;
  }
  if (number > static_cast<std::int64_t>(INT32_MAX) + 1) return false;  // beyond any NodeRef
  *ref = static_cast<NodeRef>(-number);
  return true;
}

void count_reshape(Reshape kind) {
  reshapes[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}

std::int64_t reshape_count(Reshape kind) {
  return reshapes[static_cast<int>(kind)].load(std::memory_order_relaxed);
}

}  // namespace xol::btree

extern "C" int xol_btree_allocate(int fd, NodeRef* ref) {
  if (ref == nullptr) return 1;
  return xol::btree::allocate_node(fd, ref) ? 0 : 1;
}
