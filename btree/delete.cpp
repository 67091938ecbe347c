// Deletion: the single-pass B-tree deletion of minimum degree 64.  Before
// the descent enters a child holding only 63 keys, the child gets a 64th by
// borrowing through the parent from a sibling or by merging with one; the
// tree loses a level when a merge takes the root's last key.
//
// A borrow writes the thin child, the parent and the lending sibling; a merge
// the merged node and the parent, or bytes 0-3 when it took the root's last
// key.  The whole deletion reaches the file at once when it commits
// (btree/operation.h); a deletion of a key that is not there still commits
// the borrows and merges made on the way down, and returns 1.
//
// The way down reads nodes in place (the key file's mapping or the journal);
// a node is copied into a buffer only when the deletion is to change it.
#include <cstring>

#include "btree/node_buffers.h"
#include "btree/operation.h"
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
bool is_root(Operation& op, const Path& path, const KeyNode& x) {
  if (path.depth != 1) return false;
  if (path.root_known) return true;
  NodeRef root;
  return read_root(op, &root) && root == x.self_ref;
}

// Writes a merge: the merged node first, then the parent, or, when the
// parent (the root) gave up its last key, bytes 0-3 naming the merged node.
bool write_merge(Operation& op, const KeyNode* x, const KeyNode* merged) {
  count_reshape(Reshape::kMerge);
  if (x->key_count > 0) return write_node(op, merged) && write_node(op, x);
  count_reshape(Reshape::kRootShrink);
  return write_node(op, merged) && write_root(op, merged->self_ref);
}

// A merge may empty the parent only when the parent is the root.
bool merge_allowed(Operation& op, const Path& path, const KeyNode& x) {
  return x.key_count > 1 || is_root(op, path, x);
}

// Two nodes that may take part in one borrow or merge: different nodes on
// the same level (both leaves or both internal).
bool partners(const KeyNode& a, const KeyNode& b) {
  return a.self_ref != b.self_ref && (a.is_leaf != 0) == (b.is_leaf != 0);
}

// The node worked on, its child and the child's two siblings each have a
// buffer.
using Buffers = NodeBuffers<4>;

// Gives child i of x (c, holding fewer than 64 keys) a 64th key by a borrow
// or a merge, written out.  Preference: borrow from the left, from the
// right, merge with the left, with the right.  c then holds the node to
// descend into.
bool thicken_child(Operation& op, const Path& path, HeldNode& x, int i, HeldNode& c,
                   Buffers& buffers) {
  HeldNode l, r;
  const bool has_l = i > 0, has_r = i < x.view->key_count;
  if (has_l) {
    l.own = buffers.spare(x.own, c.own);
    l.view = view_entered(op, path, *x.view, i - 1, l.own);
    if (l.view == nullptr || !partners(*l.view, *c.view)) return false;
  }
  if (has_l && l.view->key_count >= kLendable) {
    KeyNode *wc = c.changed(), *wx = x.changed(), *wl = l.changed();
    const int n = wc->key_count;
    std::memmove(&wc->keys[1], &wc->keys[0], sizeof(KeyRecord) * n);
    std::memmove(&wc->children[1], &wc->children[0], sizeof(NodeRef) * (n + 1));
    wc->keys[0] = wx->keys[i - 1];
    wc->children[0] = wl->children[wl->key_count];
    wx->keys[i - 1] = wl->keys[wl->key_count - 1];
    std::memset(&wl->keys[wl->key_count - 1], 0, sizeof(KeyRecord));
    wl->children[wl->key_count] = 0;
    wl->key_count--;
    wc->key_count = n + 1;
    count_reshape(Reshape::kBorrowLeft);
    return write_node(op, wc) && write_node(op, wx) && write_node(op, wl);
  }
  // The right sibling matters only when the left one cannot lend.
  if (has_r) {
    r.own = buffers.spare(x.own, c.own, l.own);
    r.view = view_entered(op, path, *x.view, i + 1, r.own);
    if (r.view == nullptr || !partners(*r.view, *c.view) || (has_l && !partners(*r.view, *l.view)))
      return false;
  }
  if (has_r && r.view->key_count >= kLendable) {
    KeyNode *wc = c.changed(), *wx = x.changed(), *wr = r.changed();
    const int n = wc->key_count;
    wc->keys[n] = wx->keys[i];
    wc->children[n + 1] = wr->children[0];
    wx->keys[i] = wr->keys[0];
    const int m = wr->key_count;
    std::memmove(&wr->keys[0], &wr->keys[1], sizeof(KeyRecord) * (m - 1));
    std::memmove(&wr->children[0], &wr->children[1], sizeof(NodeRef) * m);
    std::memset(&wr->keys[m - 1], 0, sizeof(KeyRecord));
    wr->children[m] = 0;
    wr->key_count = m - 1;
    wc->key_count = n + 1;
    count_reshape(Reshape::kBorrowRight);
    return write_node(op, wc) && write_node(op, wx) && write_node(op, wr);
  }
  if (!merge_allowed(op, path, *x.view)) return false;
  if (has_l) {
    KeyNode *wl = l.changed(), *wx = x.changed();
    append_merge(wl, wx->keys[i - 1], *c.view);
    remove_slots(wx, i - 1, i);
    if (!write_merge(op, wx, wl)) return false;
    c = l;
    return true;
  }
  if (has_r) {
    KeyNode *wc = c.changed(), *wx = x.changed();
    append_merge(wc, wx->keys[i], *r.view);
    remove_slots(wx, i, i + 1);
    return write_merge(op, wx, wc);
  }
  return false;  // x has no keys at all
}

// Where a deletion step starts in a node: the search for the key, the key
// found in slot i, or the descent into child i.
enum class Step { kSearch, kFound, kSubtree };

// The deletion from node x down: every step ends in a node below, so the
// walk is one loop that keeps one held node per role.
bool delete_walk(Operation& op, const Path& start, HeldNode x, Buffers& buffers, Step step, int i,
                 KeyRecord k) {
  Path path = start;
  for (;;) {
    if (step == Step::kSearch) {
      i = first_not_below(*x.view, k);
      if (i < x.view->key_count && key_equal(x.view->keys[i], k)) {
        step = Step::kFound;
      } else if (x.view->is_leaf) {
        op.fail(Result::kNotFound);
        return false;
      } else {
        step = Step::kSubtree;
      }
    }
    if (step == Step::kFound) {
      if (i < 0 || i >= x.view->key_count) return false;
      if (x.view->is_leaf) {
        KeyNode* w = x.changed();
        remove_slots(w, i, w->key_count);
        return write_node(op, w);
      }
      HeldNode y{nullptr, buffers.spare(x.own)};
      HeldNode z{nullptr, buffers.spare(x.own, y.own)};
      if ((y.view = view_entered(op, path, *x.view, i, y.own)) == nullptr ||
          (z.view = view_entered(op, path, *x.view, i + 1, z.own)) == nullptr ||
          !partners(*y.view, *z.view))
        return false;
      // A child that can lend gives its last (first) key in place of k,
      // which the walk then deletes below.
      HeldNode* lender = nullptr;
      KeyRecord k2;
      if (y.view->key_count >= kLendable) {
        if (!find_last_key(op, path.below(y.view->self_ref), y.view, &k2)) return false;
        lender = &y;
      } else if (z.view->key_count >= kLendable) {
        if (!find_first_key(op, path.below(z.view->self_ref), z.view, &k2)) return false;
        lender = &z;
      }
      if (lender != nullptr) {
        x.changed()->keys[i] = k2;
        if (!write_node(op, x.own)) return false;
        path.push(lender->view->self_ref);
        x = *lender;
        k = k2;
        step = Step::kSearch;
        continue;
      }
      if (!merge_allowed(op, path, *x.view)) return false;
      KeyNode *wx = x.changed(), *wy = y.changed();
      append_merge(wy, wx->keys[i], *z.view);
      remove_slots(wx, i, i + 1);
      if (!write_merge(op, wx, wy)) return false;
      path.push(wy->self_ref);
      x = y;
      step = Step::kSearch;
      continue;
    }
    if (x.view->is_leaf || i < 0 || i > x.view->key_count) return false;
    HeldNode c{nullptr, buffers.spare(x.own)};
    if ((c.view = view_entered(op, path, *x.view, i, c.own)) == nullptr) return false;
    if (c.view->key_count < kLendable && !thicken_child(op, path, x, i, c, buffers)) return false;
    path.push(c.view->self_ref);
    x = c;
    step = Step::kSearch;
  }
}

// The walk from a node an exported step was handed, which changes in place.
bool delete_from(Operation& op, const Path& path, KeyNode* node, Step step, int i,
                 const KeyRecord& k) {
  Buffers buffers;
  return delete_walk(op, path, HeldNode{node, node}, buffers, step, i, k);
}

// The walk from the file's root, read in place.
bool delete_from_root(Operation& op, const KeyRecord& k) {
  NodeRef ref;
  if (!read_root(op, &ref)) return false;
  Buffers buffers;
  HeldNode root{nullptr, &buffers.nodes[0]};
  if ((root.view = view_node(op, ref, root.own)) == nullptr) return false;
  return delete_walk(op, Path::from_root(ref), root, buffers, Step::kSearch, 0, k);
}

}  // namespace

bool delete_key(Operation& op, const Path& path, KeyNode* x, const KeyRecord& k) {
  return delete_from(op, path, x, Step::kSearch, 0, k);
}

bool delete_found(Operation& op, const Path& path, KeyNode* x, int i, const KeyRecord& k) {
  return delete_from(op, path, x, Step::kFound, i, k);
}

bool delete_subtree(Operation& op, const Path& path, KeyNode* x, int i, const KeyRecord& k) {
  return delete_from(op, path, x, Step::kSubtree, i, k);
}

// The first (last) key below a node: the way down reads nodes in place.
bool find_first_key(Operation& op, const Path& start, const KeyNode* node, KeyRecord* first) {
  KeyNode buffer;
  Path path = start;
  const KeyNode* x = node;
  while (!x->is_leaf) {
    const NodeRef child = x->children[0];
    if ((x = view_child(op, path, child, &buffer)) == nullptr) return false;
    path.push(child);
  }
  if (x->key_count == 0) return false;
  *first = x->keys[0];
  return true;
}

bool find_last_key(Operation& op, const Path& start, const KeyNode* node, KeyRecord* last) {
  KeyNode buffer;
  Path path = start;
  const KeyNode* x = node;
  while (!x->is_leaf) {
    const NodeRef child = x->children[x->key_count];
    if ((x = view_child(op, path, child, &buffer)) == nullptr) return false;
    path.push(child);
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
  return run_change(
      fd, [&](xol::btree::Operation& op) { return xol::btree::delete_from_root(op, *key); });
}

int xol_btree_delete(int fd, const KeyRecord* key) {
  if (vyr_lockf_write(fd) != 0) return 1;
  int result = xol_btree_delete_lock(fd, key);
  vyr_unlockf(fd);
  return result != 0 ? 1 : 0;
}

int xol_btree_delete_key(int fd, KeyNode* node, const KeyRecord* key) {
  if (node == nullptr || key == nullptr || !image_is_sane(node)) return 1;
  return run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::delete_key(op, Path::from_node(node), node, *key);
  });
}

int xol_btree_delete_found(int fd, KeyNode* node, int slot, const KeyRecord* key) {
  if (node == nullptr || key == nullptr || !image_is_sane(node)) return 1;
  return run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::delete_found(op, Path::from_node(node), node, slot, *key);
  });
}

int xol_btree_delete_subtree(int fd, KeyNode* node, int slot, const KeyRecord* key) {
  if (node == nullptr || key == nullptr || !image_is_sane(node)) return 1;
  return run_change(fd, [&](xol::btree::Operation& op) {
    return xol::btree::delete_subtree(op, Path::from_node(node), node, slot, *key);
  });
}

int xol_btree_delete_find_first(int fd, KeyNode* node, KeyRecord* first) {
  if (node == nullptr || first == nullptr || !image_is_sane(node)) return 1;
  return xol::btree::run_read(fd, false,
                              [&](xol::btree::Operation& op) {
                                return xol::btree::find_first_key(op, Path::from_node(node), node,
                                                                  first);
                              })
             ? 0
             : 1;
}

int xol_btree_delete_find_last(int fd, KeyNode* node, KeyRecord* last) {
  if (node == nullptr || last == nullptr || !image_is_sane(node)) return 1;
  return xol::btree::run_read(fd, false,
                              [&](xol::btree::Operation& op) {
                                return xol::btree::find_last_key(op, Path::from_node(node), node,
                                                                 last);
                              })
             ? 0
             : 1;
}

}  // extern "C"
