// One level of the time search and of the last search, over any view of a
// node: a node image (NodeImage) or a node in place in a mapping that a
// writer may be changing (the searches that take no lock).  The view gives
// key_count, id, start, end, record, is_leaf and child; every index these
// steps hand it lies in 0..key_count-1 for keys and 0..key_count for
// children, so a view that checked its key_count can answer them safely
// whatever the bytes are.
#pragma once

#include <cstdint>

#include "btree/node_io.h"
#include "xolsys.h"

namespace xol::btree {

// The step's answer when the search goes on in a child: not an outcome code.
constexpr int kDescend = 0;
static_assert(SEARCH_READ_FAILED != kDescend && SEARCH_NO_RECORD != kDescend);

// A node image, read in place or copied.
class NodeImage {
 public:
  explicit NodeImage(const KeyNode& node) : n_(node) {}
  int key_count() const { return n_.key_count; }
  std::int32_t id(int i) const { return n_.keys[i].id; }
  Timestamp start(int i) const { return n_.keys[i].start; }
  Timestamp end(int i) const { return n_.keys[i].end; }
  KeyRecord record(int i) const { return n_.keys[i]; }
  bool is_leaf() const { return n_.is_leaf != 0; }
  NodeRef child(int i) const { return n_.children[i]; }

 private:
  const KeyNode& n_;
};

inline void set_empty_result(KeyRecord* r, std::int32_t id) {
  r->id = id;
  r->start = {-1, -1};
  r->end = {-1, -1};
  r->aux1 = -1;
  r->aux2 = 0;
  r->aux3 = -1;
  r->aux4 = -1;
}

inline bool is_empty(const KeyRecord& r) { return r.start.seconds == -1; }

// The first slot from `low` on for which `above(slot)` holds; the keys
// ascend, so it turns true once and stays true (in a torn image it may not:
// the slot is still in 0..key_count).
template <typename Node, typename Above>
int first_slot_from(const Node& x, int low, Above above) {
  int high = x.key_count();
  while (low < high) {
    const int mid = (low + high) / 2;
    if (above(mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The time search in one node.  Keys of smaller points are stepped over
// without effect.  The point's keys that start at or before t, [i, stop),
// are met in slot order: the first that covers t answers at once; otherwise
// each replaces the result in turn, so the last of them stays.  The key at
// stop, when it is the point's, starts after t and ends the scan.  With a
// flag it also tells a time after the point's last record (5) from a time
// in a gap (4).  Returns an outcome, or kDescend with the child's slot.
template <typename Node>
int time_step(const Node& x, std::int32_t id, const Timestamp& t, KeyRecord* r, int* flag,
              int* slot) {
  int i = first_slot_from(x, 0, [&](int s) { return x.id(s) >= id; });
  const int stop = first_slot_from(x, i, [&](int s) {
    const std::int32_t k = x.id(s);
    return k > id || (k == id && time_before(t, x.start(s)));
  });
  for (int j = i; j < stop; ++j) {
    const Timestamp end = x.end(j);
    if (end.seconds == -1 || !time_before(end, t)) {
      *r = x.record(j);
      return SEARCH_FOUND;
    }
  }
  if (stop > i) {
    if (flag != nullptr && is_empty(*r)) *flag = 1;
    *r = x.record(stop - 1);
  }
  i = stop;
  if (i < x.key_count() && x.id(i) == id) {
    if (flag != nullptr) *flag = 0;
    if (is_empty(*r) || time_before(x.start(i), r->start)) *r = x.record(i);
  }
  if (x.is_leaf()) {
    if (is_empty(*r)) return SEARCH_NO_RECORD;
    if (time_before(t, r->start)) return SEARCH_BEFORE;
    return (flag != nullptr && *flag != 0) ? SEARCH_AFTER_LAST : SEARCH_AFTER;
  }
  *slot = i;
  return kDescend;
}

// The last search in one node: the first open record of the point met, or
// else its record with the latest start.
template <typename Node>
int last_step(const Node& x, std::int32_t id, KeyRecord* r, int* slot) {
  int i = first_slot_from(x, 0, [&](int s) { return x.id(s) >= id; });
  for (const int n = x.key_count(); i < n; ++i) {
    if (x.id(i) > id) break;
    *r = x.record(i);
    if (r->end.seconds == -1) return SEARCH_FOUND;
  }
  if (x.is_leaf()) return is_empty(*r) ? SEARCH_NO_RECORD : SEARCH_FOUND;
  *slot = i;
  return kDescend;
}

}  // namespace xol::btree
