// Key order within a node (btree/node_format.h): the slot searches and the
// check that keys ascend.
#include "btree/node_format.h"

namespace xol::btree {
namespace {

// First slot in use for which `above` holds; the keys ascend, so `above`
// turns true once and stays true.
template <typename Above>
int first_slot(const KeyNode& node, Above above) {
  int low = 0, high = node.key_count;
  while (low < high) {
    int mid = (low + high) / 2;
    if (above(node.keys[mid])) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

}  // namespace

bool keys_ascend(const KeyNode& node) {
  for (int i = 1; i < node.key_count; ++i)
    if (key_less(node.keys[i], node.keys[i - 1])) return false;
  return true;
}

int first_not_below(const KeyNode& node, const KeyRecord& k) {
  return first_slot(node, [&](const KeyRecord& key) { return !key_greater(k, key); });
}

int first_above(const KeyNode& node, const KeyRecord& k) {
  return first_slot(node, [&](const KeyRecord& key) { return key_less(k, key); });
}

int first_of_point(const KeyNode& node, std::int32_t id) {
  return first_slot(node, [&](const KeyRecord& key) { return key.id >= id; });
}

}  // namespace xol::btree

extern "C" {

int xol_btree_key_gt(const KeyRecord* a, const KeyRecord* b) {
  return xol::btree::key_greater(*a, *b) ? 1 : 0;
}

int xol_btree_key_lt(const KeyRecord* a, const KeyRecord* b) {
  return xol::btree::key_less(*a, *b) ? 1 : 0;
}

}  // extern "C"
