// Deletion: the single-pass B-tree deletion of minimum degree 64.  Before
// the descent enters a child holding only 63 keys, the child gets a 64th by
// borrowing through the parent from a sibling or by merging with one; the
// tree loses a level when a merge takes the root's last key.
//
// A borrow writes the thin child, the parent and the lending sibling; a merge
// the merged node and the parent, or bytes 0-3 when it took the root's last
// key.  The whole deletion reaches the file at once when it commits
// (btree/key_access.h); a deletion of a key that is not there still commits
// the borrows and merges made on the way down, and returns 1.
#include <cstring>

#include "btree/key_access.h"
#include "btree/steps.h"
#include "vyr.h"

namespace xol::btree {
namespace {

constexpr int kLendable = kMinKeys + 1;  // a node of 64 keys or more can give one

// Removes key slot j and child slot m, clearing the freed last slots.
void remove_slots(KeyNode* x, int j, int m) {
  const int n = x->key_count;
  std::memmove(&x->keys[j], &x->keys[j + 1], sizeof(KeyRecord) * (n - 1 - j));
  std::memmove(&x->children[m], &x->children[m + 1], sizeof(NodeRef) * (n - m));
  std::memset(&x->keys[n - 1], 0, sizeof(KeyRecord));
  x->children[n] = 0;
  x->key_count = n - 1;
}

// Appends separator `sep`, then all keys and children of `right`, to `left`.
void append_merge(KeyNode* left, const KeyRecord& sep, const KeyNode& right) {
  const int n = left->key_count;
  left->keys[n] = sep;
  std::memcpy(&left->keys[n + 1], &right.keys[0], sizeof(KeyRecord) * right.key_count);
  std::memcpy(&left->children[n + 1], &right.children[0], sizeof(NodeRef) * (right.key_count + 1));
  left->key_count = n + 1 + right.key_count;
}

// Whether `x`, the last node of `path`, is the file's root.
bool is_root(int fd, const Path& path, const KeyNode& x) {
  if (path.depth != 1) return false;
  if (path.root_known) return true;
  NodeRef root;
  return read_root(fd, &root) && root == x.self_ref;
}

// Writes a merge: the merged node first, then the parent, or, when the
// parent (the root) gave up its last key, bytes 0-3 naming the merged node.
bool write_merge(int fd, const KeyNode* x, const KeyNode* merged) {
  count_reshape(Reshape::kMerge);
  if (x->key_count > 0) return write_node(fd, merged) && write_node(fd, x);
  count_reshape(Reshape::kRootShrink);
  return write_node(fd, merged) && write_root(fd, merged->self_ref);
}

// A merge may empty the parent only when the parent is the root.
bool merge_allowed(int fd, const Path& path, const KeyNode& x) {
  return x.key_count > 1 || is_root(fd, path, x);
}

// Two nodes that may take part in one borrow or merge: different nodes on
// the same level (both leaves or both internal).
bool partners(const KeyNode& a, const KeyNode& b) {
  return a.self_ref != b.self_ref && (a.is_leaf != 0) == (b.is_leaf != 0);
}

// Gives child i of x (image in *c, holding fewer than 64 keys) a 64th key by
// a borrow or a merge, written out.  Preference: borrow from the left, from
// the right, merge with the left, with the right.  *c then holds the node to descend into.
// Both siblings live in this frame only, so the recursion keeps one image per
// level.
__attribute__((noinline)) bool thicken_child(int fd, const Path& path, KeyNode* x, int i,
                                             KeyNode* c) {
  KeyNode l, r;
  const bool has_l = i > 0, has_r = i < x->key_count;
  if (has_l && (!enter_child(fd, path, *x, i - 1, &l) || !partners(l, *c))) return false;
  if (has_l && l.key_count >= kLendable) {
    const int n = c->key_count;
    std::memmove(&c->keys[1], &c->keys[0], sizeof(KeyRecord) * n);
    std::memmove(&c->children[1], &c->children[0], sizeof(NodeRef) * (n + 1));
    c->keys[0] = x->keys[i - 1];
    c->children[0] = l.children[l.key_count];
    x->keys[i - 1] = l.keys[l.key_count - 1];
    std::memset(&l.keys[l.key_count - 1], 0, sizeof(KeyRecord));
    l.children[l.key_count] = 0;
    l.key_count--;
    c->key_count = n + 1;
    count_reshape(Reshape::kBorrowLeft);
    return write_node(fd, c) && write_node(fd, x) && write_node(fd, &l);
  }
  // The right sibling matters only when the left one cannot lend.
  if (has_r &&
      (!enter_child(fd, path, *x, i + 1, &r) || !partners(r, *c) || (has_l && !partners(r, l))))
    return false;
  if (has_r && r.key_count >= kLendable) {
    const int n = c->key_count;
    c->keys[n] = x->keys[i];
    c->children[n + 1] = r.children[0];
    x->keys[i] = r.keys[0];
    const int m = r.key_count;
    std::memmove(&r.keys[0], &r.keys[1], sizeof(KeyRecord) * (m - 1));
    std::memmove(&r.children[0], &r.children[1], sizeof(NodeRef) * m);
    std::memset(&r.keys[m - 1], 0, sizeof(KeyRecord));
    r.children[m] = 0;
    r.key_count = m - 1;
    c->key_count = n + 1;
    count_reshape(Reshape::kBorrowRight);
    return write_node(fd, c) && write_node(fd, x) && write_node(fd, &r);
  }
  if (!merge_allowed(fd, path, *x)) return false;
  if (has_l) {
    append_merge(&l, x->keys[i - 1], *c);
    remove_slots(x, i - 1, i);
    if (!write_merge(fd, x, &l)) return false;
    std::memcpy(c, &l, sizeof l);
    return true;
  }
  if (has_r) {
    append_merge(c, x->keys[i], r);
    remove_slots(x, i, i + 1);
    return write_merge(fd, x, c);
  }
  return false;  // x has no keys at all
}

}  // namespace

bool delete_key(int fd, const Path& path, KeyNode* x, const KeyRecord& k) {
  const int n = x->key_count;
  const int i = first_not_below(*x, k);
  if (i < n && key_equal(x->keys[i], k)) return delete_found(fd, path, x, i, k);
  if (x->is_leaf) {
    report_failure(fd, Result::kNotFound);
    return false;
  }
  return delete_subtree(fd, path, x, i, k);
}

bool delete_found(int fd, const Path& path, KeyNode* x, int i, const KeyRecord& k) {
  if (i < 0 || i >= x->key_count) return false;
  if (x->is_leaf) {
    remove_slots(x, i, x->key_count);
    return write_node(fd, x);
  }
  KeyNode y, z;
  if (!enter_child(fd, path, *x, i, &y) || !enter_child(fd, path, *x, i + 1, &z) || !partners(y, z))
    return false;
  KeyRecord k2;
  if (y.key_count >= kLendable) {
    const Path below = path.below(y.self_ref);
    if (!find_last_key(fd, below, &y, &k2)) return false;
    x->keys[i] = k2;
    return write_node(fd, x) && delete_key(fd, below, &y, k2);
  }
  if (z.key_count >= kLendable) {
    const Path below = path.below(z.self_ref);
    if (!find_first_key(fd, below, &z, &k2)) return false;
    x->keys[i] = k2;
    return write_node(fd, x) && delete_key(fd, below, &z, k2);
  }
  if (!merge_allowed(fd, path, *x)) return false;
  append_merge(&y, x->keys[i], z);
  remove_slots(x, i, i + 1);
  return write_merge(fd, x, &y) && delete_key(fd, path.below(y.self_ref), &y, k);
}

bool delete_subtree(int fd, const Path& path, KeyNode* x, int i, const KeyRecord& k) {
  if (x->is_leaf || i < 0 || i > x->key_count) return false;
  KeyNode c;
  if (!enter_child(fd, path, *x, i, &c)) return false;
  if (c.key_count < kLendable && !thicken_child(fd, path, x, i, &c)) return false;
  return delete_key(fd, path.below(c.self_ref), &c, k);
}

bool find_first_key(int fd, const Path& start, const KeyNode* node, KeyRecord* first) {
  KeyNode buffer;
  Path path = start;
  const KeyNode* x = node;
  while (!x->is_leaf) {
    const NodeRef child = x->children[0];
    if (!read_child(fd, path, child, &buffer)) return false;
    path.push(child);
    x = &buffer;
  }
  if (x->key_count == 0) return false;
  *first = x->keys[0];
  return true;
}

bool find_last_key(int fd, const Path& start, const KeyNode* node, KeyRecord* last) {
  KeyNode buffer;
  Path path = start;
  const KeyNode* x = node;
  while (!x->is_leaf) {
    const NodeRef child = x->children[x->key_count];
    if (!read_child(fd, path, child, &buffer)) return false;
    path.push(child);
    x = &buffer;
  }
  if (x->key_count == 0) return false;
  *last = x->keys[x->key_count - 1];
  return true;
}

}  // namespace xol::btree

using xol::btree::image_is_sane;
using xol::btree::Path;
using xol::btree::run_change;

extern "C" {

int xol_btree_delete_lock(int fd, const KeyRecord* key) {
  if (key == nullptr) return 1;
  return run_change(fd, [&] {
    KeyNode root;
    Path path;
    return xol::btree::read_root_node(fd, &root, &path) &&
           xol::btree::delete_key(fd, path, &root, *key);
  });
}

int xol_btree_delete(int fd, const KeyRecord* key) {
  if (vyr_lockf_write(fd) != 0) return 1;
  int result = xol_btree_delete_lock(fd, key);
  vyr_unlockf(fd);
  return result != 0 ? 1 : 0;
}

int xol_btree_delete_key(int fd, KeyNode* node, const KeyRecord* key) {
  if (node == nullptr || key == nullptr || !image_is_sane(node)) return 1;
  return run_change(fd, [&] { return xol::btree::delete_key(fd, Path::from_node(node), node, *key); });
}

int xol_btree_delete_found(int fd, KeyNode* node, int slot, const KeyRecord* key) {
  if (node == nullptr || key == nullptr || !image_is_sane(node)) return 1;
  return run_change(fd, [&] { return xol::btree::delete_found(fd, Path::from_node(node), node, slot, *key); });
}

int xol_btree_delete_subtree(int fd, KeyNode* node, int slot, const KeyRecord* key) {
  if (node == nullptr || key == nullptr || !image_is_sane(node)) return 1;
  return run_change(fd, [&] { return xol::btree::delete_subtree(fd, Path::from_node(node), node, slot, *key); });
}

int xol_btree_delete_find_first(int fd, KeyNode* node, KeyRecord* first) {
  if (node == nullptr || first == nullptr || !image_is_sane(node)) return 1;
  return xol::btree::run_read(
             fd, false, [&] { return xol::btree::find_first_key(fd, Path::from_node(node), node, first); })
             ? 0
             : 1;
}

int xol_btree_delete_find_last(int fd, KeyNode* node, KeyRecord* last) {
  if (node == nullptr || last == nullptr || !image_is_sane(node)) return 1;
  return xol::btree::run_read(
             fd, false, [&] { return xol::btree::find_last_key(fd, Path::from_node(node), node, last); })
             ? 0
             : 1;
}

}  // extern "C"
