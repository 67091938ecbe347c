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

// A key as one number that orders as key_less does: id, seconds and
// microseconds with their sign bits turned, from the highest bits down.
unsigned __int128 key_order(const KeyRecord& k) {
  auto turned = [](std::int32_t v) { return static_cast<std::uint32_t>(v) ^ 0x80000000u; };
  return static_cast<unsigned __int128>(turned(k.id)) << 64 |
         static_cast<std::uint64_t>(turned(k.start.seconds)) << 32 | turned(k.start.microseconds);
}

// Every image a change writes is checked whole, so the test runs without a
// branch per key or field: one comparison of two numbers a key.
bool keys_ascend(const KeyNode& node) {
  if (node.key_count < 2) return true;
  bool descends = false;
  unsigned __int128 before = key_order(node.keys[0]);
  for (int i = 1; i < node.key_count; ++i) {
    const unsigned __int128 k = key_order(node.keys[i]);
    descends |= k < before;
    before = k;
  }
  return !descends;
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
