/*
 * Trims from a child's image the entries that also stand in a neighbouring node, before a change
 * uses it. The child is checked against the separator on its right, then the one on its left, and
 * a sibling is read only when an internal child's boundary key is suspect. The checks edit memory
 * alone; enter_child writes a trimmed image back once, after both.
 */
#include "btree/stale_entries.h"

#include <cstring>

namespace xol::btree {
namespace {

// Keeps the first `count` keys (and count + 1 children) of the node.
void keep_first(KeyNode* node, int count) { node->key_count = count; }

// Drops key 0 and child 0, moving the rest down by one slot.
void drop_head(KeyNode* node) {
  const int n = node->key_count;
  std::memmove(&node->keys[0], &node->keys[1], sizeof(KeyRecord) * (n - 1));
  std::memmove(&node->children[0], &node->children[1], sizeof(NodeRef) * n);
  std::memset(&node->keys[n - 1], 0, sizeof(KeyRecord));
  node->children[n] = 0;
  node->key_count = n - 1;
}

// Keys above `sep` in a child left of it: keep what lies at or below it,
// without the copy of the separator itself.
bool drop_by_order(KeyNode* child, const KeyRecord& sep) {
  const int n = child->key_count;
  int s = 0;
  while (s < n && !key_greater(child->keys[s], sep)) ++s;
  if (s == n) return false;
  // The separator's copy goes with the stale keys: for keys 10, 20, 30, 40 and separator 20, s
  // stops at 2, drops to 1, and only 10 stays.
  if (s > 0 && key_equal(child->keys[s - 1], sep)) --s;
  keep_first(child, s);
  return true;
}

Settle settle_tail(int fd, const Path& path, const KeyNode& parent, int slot, KeyNode* child) {
  const KeyRecord& sep = parent.keys[slot];
  const KeyRecord& last = child->keys[child->key_count - 1];
  if (!child->is_leaf && !key_less(last, sep)) {
    KeyNode sibling;
    if (!read_child(fd, path, parent.children[slot + 1], &sibling)) return Settle::kFailed;
    for (int s = child->key_count - 1; s >= 0 && !sibling.is_leaf; --s) {
      // A match leaves s keys and children 0..s: with 5 keys and the match at child 3, s is 2 and
      // keys 2 to 4 go.
      if (child->children[s + 1] == sibling.children[0]) {
        keep_first(child, s);
        return Settle::kDropped;
      }
    }
  }
  // Reached by leaves, and by internal children with no matching reference; a last key equal to
  // the separator stays.
  if (key_greater(last, sep)) return drop_by_order(child, sep) ? Settle::kDropped : Settle::kClean;
  return Settle::kClean;
}

Settle settle_head(int fd, const Path& path, const KeyNode& parent, int slot, KeyNode* child) {
  if (child->is_leaf || key_greater(child->keys[0], parent.keys[slot - 1])) return Settle::kClean;
  KeyNode sibling;
  if (!read_child(fd, path, parent.children[slot - 1], &sibling)) return Settle::kFailed;
  if (sibling.is_leaf || child->children[0] != sibling.children[sibling.key_count])
    return Settle::kClean;
  drop_head(child);
  return Settle::kDropped;
}

}  // namespace

Settle drop_stale_entries(int fd, const Path& path, const KeyNode& parent, int slot,
                          KeyNode* child) {
  Settle result = Settle::kClean;
  if (child->key_count > 0 && slot < parent.key_count) {
    result = settle_tail(fd, path, parent, slot, child);
    if (result == Settle::kFailed) return result;
  }
  // Tested again because the tail cut may leave no keys, and settle_head reads key 0.
  if (child->key_count > 0 && slot > 0) {
    Settle head = settle_head(fd, path, parent, slot, child);
    // A clean head must not hide a cut tail, or the trimmed image would not be written back.
    if (head != Settle::kClean) result = head;
  }
  return result;
}

bool enter_child(int fd, const Path& path, const KeyNode& parent, int slot, KeyNode* child) {
  if (slot < 0 || slot > parent.key_count) return false;
  if (!read_child(fd, path, parent.children[slot], child)) return false;
  switch (drop_stale_entries(fd, path, parent, slot, child)) {
    case Settle::kClean:
      return true;
    case Settle::kDropped:
      count_reshape(Reshape::kRepair);
      return write_node(fd, child);
    case Settle::kFailed:
      break;
  }
  return false;
}

}  // namespace xol::btree
