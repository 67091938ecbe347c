// Insertion: the single-pass B-tree insertion of minimum degree 64.  Every
// full node met on the way down is split before the descent enters it, so
// the record lands in a leaf with room; the tree grows only at the root.
// A split writes the new sibling z (the upper 63 keys), the parent (naming z
// and holding the median), bytes 0-3 for a root split, and the split node
// shrunk to its lower 63 keys; the whole insertion reaches the file at once
// when it commits (btree/operation.h).
#include <cstring>

#include "btree/node_buffers.h"
#include "btree/operation.h"
#include "btree/steps.h"
#include "vyr.h"

namespace xol::btree {

bool split_child(Operation& op, KeyNode* x, int i, KeyNode* y, bool new_root) {
  if (x->is_leaf || x->key_count >= kMaxKeys || i < 0 || i > x->key_count ||
      y->key_count != kMaxKeys || x->children[i] != y->self_ref)
    return false;
  // The halves and the median are checked as a whole here: keys out of
  // order across the middle would pass the checks of the halves' writes.
  if (!keys_ascend(*y)) {
    op.fail(Result::kDamaged);
    return false;
  }
  NodeRef z_ref;
  if (!allocate_node(op, &z_ref)) return false;
  KeyNode z{};
  z.self_ref = z_ref;
  z.key_count = kMinKeys;
  z.is_leaf = y->is_leaf;
  std::memcpy(&z.keys[0], &y->keys[kMinKeys + 1], sizeof(KeyRecord) * kMinKeys);
  if (!y->is_leaf) std::memcpy(&z.children[0], &y->children[kMinKeys + 1], sizeof(NodeRef) * 64);

  const int n = x->key_count;
  std::memmove(&x->children[i + 2], &x->children[i + 1], sizeof(NodeRef) * (n - i));
  x->children[i + 1] = z_ref;
  std::memmove(&x->keys[i + 1], &x->keys[i], sizeof(KeyRecord) * (n - i));
  x->keys[i] = y->keys[kMinKeys];
  x->key_count = n + 1;
  y->key_count = kMinKeys;

  count_reshape(y->is_leaf ? Reshape::kLeafSplit : Reshape::kInternalSplit);
  if (!write_node(op, &z) || !write_node(op, x)) return false;
  if (new_root && !write_root(op, x->self_ref)) return false;
  return write_node(op, y);
}

bool insert_nonfull(Operation& op, const Path& start, KeyNode* node, const KeyRecord& r) {
  // The way down reads nodes in place (x, then its child c); a node is
  // copied into its buffer only when it is to change: the leaf, and the
  // parent and child of a split.
  NodeBuffers<2> buffers;
  HeldNode x{node, node};
  Path path = start;
  for (;;) {
    if (x.view->key_count >= kMaxKeys) return false;  // only a damaged file gets here
    // The first key greater than r: r goes after every key equal to it.
    const int i = first_above(*x.view, r);
    if (x.view->is_leaf) {
      KeyNode* w = x.changed();
      std::memmove(&w->keys[i + 1], &w->keys[i], sizeof(KeyRecord) * (w->key_count - i));
      w->keys[i] = r;
      w->key_count++;
      return write_node(op, w);
    }
    HeldNode c{nullptr, buffers.spare(x.own)};
    if ((c.view = view_entered(op, path, *x.view, i, c.own)) == nullptr) return false;
    if (c.view->key_count == kMaxKeys) {
      KeyNode* wx = x.changed();
      if (!split_child(op, wx, i, c.changed(), false)) return false;
      // r goes into the new sibling when it sorts after the median.
      if (key_greater(r, wx->keys[i]) &&
          (c.view = view_child(op, path, wx->children[i + 1], c.own)) == nullptr)
        return false;
    }
    path.push(c.view->self_ref);
    x = c;
  }
}

bool read_root_node(Operation& op, KeyNode* root, Path* path) {
  NodeRef ref;
  if (!read_root(op, &ref) || !read_node(op, ref, root)) return false;
  *path = Path::from_root(ref);
  return true;
}

namespace {

bool insert_from_root(Operation& op, const KeyRecord& r) {
  KeyNode root;
  Path path;
  if (!read_root_node(op, &root, &path)) return false;
  if (root.key_count != kMaxKeys) return insert_nonfull(op, path, &root, r);
  // A full root: the tree grows by one level.
  NodeRef new_ref;
  if (!allocate_node(op, &new_ref)) return false;
  KeyNode new_root{};
  new_root.self_ref = new_ref;
  new_root.children[0] = root.self_ref;
  count_reshape(Reshape::kRootGrowth);
  if (!split_child(op, &new_root, 0, &root, true)) return false;
  return insert_nonfull(op, Path::from_root(new_ref), &new_root, r);
}

}  // namespace
}  // namespace xol::btree

extern "C" {

int xol_btree_insert_lock(int fd, const KeyRecord* record) {
  if (record == nullptr) return 1;
  return xol::btree::run_change(
      fd, [&](xol::btree::Operation& op) { return xol::btree::insert_from_root(op, *record); });
}

int xol_btree_insert(int fd, const KeyRecord* record) {
  if (vyr_lockf_write(fd) != 0) return 1;
  int result = xol_btree_insert_lock(fd, record);
  vyr_unlockf(fd);
  return result != 0 ? 1 : 0;
}

int xol_btree_split_child(int fd, KeyNode* parent, int slot, KeyNode* child) {
  if (parent == nullptr || child == nullptr || !xol::btree::image_is_sane(parent) ||
      !xol::btree::image_is_sane(child))
    return 1;
  return xol::btree::run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::split_child(op, parent, slot, child, false);
  });
}

int xol_btree_insert_nonfull(int fd, KeyNode* node, const KeyRecord* record) {
  if (node == nullptr || record == nullptr || !xol::btree::image_is_sane(node)) return 1;
  return xol::btree::run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::insert_nonfull(op, xol::btree::Path::from_node(node), node, *record);
  });
}

}  // extern "C"
