// Update: rewrites in place the stored record with a given key.  Only the
// record is written; the tree's shape never changes.  start, end,
// aux3 and aux4 come from the new values; id, aux1 and aux2 stay.  The
// caller keeps a new start between those of the neighbouring keys.
#include "btree/operation.h"
#include "btree/steps.h"
#include "vyr.h"

namespace xol::btree {

namespace {

// The walk from x (the node the update starts at) down to the node holding
// the key.  Nodes are read in place, and only the record is written; but a
// node an exported step was handed (`handed`, x itself) is changed and
// written whole, as the caller's image is what that step writes.
bool update_walk(Operation& op, const Path& start, const KeyNode* x, KeyNode* handed,
                 const KeyRecord& k, const KeyRecord& v) {
  KeyNode buffer;
  Path path = start;
  for (;;) {
    const int i = first_not_below(*x, k);
    if (i < x->key_count && key_equal(x->keys[i], k)) {
      KeyRecord stored = x->keys[i];
      stored.start = v.start;
      stored.end = v.end;
      stored.aux3 = v.aux3;
      stored.aux4 = v.aux4;
      if (handed == nullptr) return write_record(op, *x, i, stored);
      handed->keys[i] = stored;
      return write_node(op, handed);
    }
    if (x->is_leaf) {
      op.fail(Result::kNotFound);
      return false;
    }
    handed = nullptr;
    if ((x = view_entered(op, path, *x, i, &buffer)) == nullptr) return false;
    path.push(x->self_ref);
  }
}

// The update from the file's root, which is read in place too.
bool update_from_root(Operation& op, const KeyRecord& k, const KeyRecord& v) {
  NodeRef ref;
  if (!read_root(op, &ref)) return false;
  KeyNode root_buffer;
  const KeyNode* root = view_node(op, ref, &root_buffer);
  return root != nullptr && update_walk(op, Path::from_root(ref), root, nullptr, k, v);
}

}  // namespace

// The handed node is changed where it is when it holds the key.
bool update_key(Operation& op, const Path& start, KeyNode* node, const KeyRecord& k,
                const KeyRecord& v) {
  return update_walk(op, start, node, node, k, v);
}

}  // namespace xol::btree

extern "C" {

int xol_btree_update_lock(int fd, const KeyRecord* key, const KeyRecord* values) {
  if (key == nullptr || values == nullptr) return 1;
  return xol::btree::run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::update_from_root(op, *key, *values);
  });
}

int xol_btree_update(int fd, const KeyRecord* key, const KeyRecord* values) {
  if (vyr_lockf_write(fd) != 0) return 1;
  int result = xol_btree_update_lock(fd, key, values);
  vyr_unlockf(fd);
  return result != 0 ? 1 : 0;
}

int xol_btree_update_key(int fd, KeyNode* node, const KeyRecord* key, const KeyRecord* values) {
  if (node == nullptr || key == nullptr || values == nullptr || !xol::btree::image_is_sane(node))
    return 1;
  return xol::btree::run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::update_key(op, xol::btree::Path::from_node(node), node, *key, *values);
  });
}

}  // extern "C"
