// The key file's bytes: the root reference and the nodes, their checks,
// and key order.  This file owns the key file's format.
//
// A key file starts with the root NodeRef (bytes 0-3); every other byte
// belongs to KeyNode blocks of 5096 bytes placed where their own NodeRef
// says.  A NodeRef n >= 0 is the byte offset n; a negative NodeRef -n is node
// number n at offset n * 5096 (64-bit), which reaches beyond 2 GiB.
//
// KeyNode (5096 bytes)              KeyRecord (36 bytes)
//   off  size field                   off size field
//     0     4 self_ref                  0    4 id      first sort key
//     4     4 key_count  0..127         4    8 start   second sort key
//     8  4572 keys[127]                12    8 end     seconds -1: open
//  4580     4 is_leaf    != 0 leaf     20   16 aux1..aux4 caller's words
//  4584   512 children[128]
//
// Damaged or foreign files: every node read is checked before use
// (its self_ref names the place it was read from, key_count lies in 0..127,
// and its reference is neither byte 0 nor inside the root word, nor a node
// already on the current path).  A walk never goes deeper than kMaxLevels
// nodes: a key file cannot hold more than 2^31 + 421406 nodes, and with at
// least 64 children per internal node below the root such a tree has at most
// 7 levels.  Every level keeps at most four node images on the stack (about
// 20 KB), so a change uses well under 256 KB of stack and no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xolsys.h"

namespace xol::btree {

constexpr int kNodeSize = XOL_BTREE_NODE_SIZE;
constexpr int kMaxKeys = XOL_BTREE_MAX_KEYS;  // a node is full at 127 keys
constexpr int kMinKeys = 63;                  // every node but the root
constexpr int kMaxLevels = 8;                 // deepest walk accepted
constexpr std::int64_t kNodeAlign = kNodeSize;

static_assert(sizeof(KeyRecord) == 36);
static_assert(offsetof(KeyRecord, id) == 0);
static_assert(offsetof(KeyRecord, start) == 4);
static_assert(offsetof(KeyRecord, end) == 12);
static_assert(offsetof(KeyRecord, aux1) == 20);
static_assert(offsetof(KeyRecord, aux2) == 24);
static_assert(offsetof(KeyRecord, aux3) == 28);
static_assert(offsetof(KeyRecord, aux4) == 32);
static_assert(sizeof(KeyNode) == 5096);
static_assert(offsetof(KeyNode, self_ref) == 0);
static_assert(offsetof(KeyNode, key_count) == 4);
static_assert(offsetof(KeyNode, keys) == 8);
static_assert(offsetof(KeyNode, is_leaf) == 4580);
static_assert(offsetof(KeyNode, children) == 4584);
static_assert(sizeof(KeyFile) == 4);

// Byte offset of a node reference, in 64 bits.
constexpr std::int64_t node_offset(NodeRef ref) {
  return ref >= 0 ? static_cast<std::int64_t>(ref) : -static_cast<std::int64_t>(ref) * kNodeAlign;
}

// A reference that may name a node: not byte 0 and not inside bytes 0-3.
constexpr bool plausible_ref(NodeRef ref) { return ref < 0 || ref >= 4; }

// True when the image may be used: plausible self_ref, key_count 0..127.
inline bool image_is_sane(const KeyNode* node) {
  return plausible_ref(node->self_ref) && node->key_count >= 0 && node->key_count <= kMaxKeys;
}
// True when the keys in use ascend (equal keys allowed).
bool keys_ascend(const KeyNode& node);

// Time order: seconds, then microseconds, as the runtime's comparisons
// (vyr_time_lt and its kin) have it; inline, as every key comparison of a
// descent goes through here.
constexpr bool time_before(const Timestamp& a, const Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.microseconds < b.microseconds;
}
constexpr bool time_equal(const Timestamp& a, const Timestamp& b) {
  return a.seconds == b.seconds && a.microseconds == b.microseconds;
}

// Key order: id (signed), then start.  end and aux1..aux4 never take part,
// so equal keys may differ in every other field.
constexpr bool key_less(const KeyRecord& a, const KeyRecord& b) {
  return a.id != b.id ? a.id < b.id : time_before(a.start, b.start);
}
constexpr bool key_greater(const KeyRecord& a, const KeyRecord& b) { return key_less(b, a); }
constexpr bool key_equal(const KeyRecord& a, const KeyRecord& b) {
  return a.id == b.id && time_equal(a.start, b.start);
}

// Slot searches over the keys in use, which ascend: the first slot whose key
// is not smaller than k (where a scan stepping over "k > key" stops), the
// first slot whose key is greater than k (past all keys equal to it), and the
// first slot whose id is not below `id`.
int first_not_below(const KeyNode& node, const KeyRecord& k);
int first_above(const KeyNode& node, const KeyRecord& k);
int first_of_point(const KeyNode& node, std::int32_t id);

}  // namespace xol::btree
