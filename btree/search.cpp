// Time search and last search: one path from the root to a leaf, one node
// read per level, nothing written.
//
// The descent follows the search position of (id, time) in key order, so both
// neighbours of that position are met on the way down.  The walk is a loop
// over one node buffer; each level reads its child into that buffer.
#include <cstring>

#include "btree/key_access.h"
#include "btree/node_io.h"
#include "btree/steps.h"
#include "vyr.h"

namespace xol::btree {
namespace {

void set_empty_result(KeyRecord* r, std::int32_t id) {
  r->id = id;
  r->start = {-1, -1};
  r->end = {-1, -1};
  r->aux1 = -1;
  r->aux2 = 0;
  r->aux3 = -1;
  r->aux4 = -1;
}

bool is_empty(const KeyRecord& r) { return r.start.seconds == -1; }

// The first slot from `from` on whose key lies after the search position of
// (id, t): a greater id, or the same id starting after t.
int first_after(const KeyNode& x, std::int32_t id, const Timestamp* t, int from) {
  int low = from, high = x.key_count;
  while (low < high) {
    const int mid = (low + high) / 2;
    const KeyRecord& k = x.keys[mid];
    if (k.id > id || (k.id == id && time_before(*t, k.start))) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The time search from `node` down.  With a flag it also tells a time after
// the point's last record (5) from a time in a gap (4).
int find_time(int fd, const KeyNode* node, Path path, std::int32_t id, const Timestamp* t,
              KeyRecord* r, int* flag) {
  KeyNode buffer;
  const KeyNode* x = node;
  for (;;) {
    // Keys of smaller points are stepped over without effect.  The point's
    // keys that start at or before t, [i, stop), are met in slot order: the
    // first that covers t answers at once; otherwise each replaces the
    // result in turn, so the last of them stays.  The key at stop, when it
    // is the point's, starts after t and ends the scan.
    int i = first_of_point(*x, id);
    const int stop = first_after(*x, id, t, i);
    for (int j = i; j < stop; ++j) {
      const KeyRecord& k = x->keys[j];
      if (k.end.seconds == -1 || !time_before(k.end, *t)) {
        *r = k;
        return SEARCH_FOUND;
      }
    }
    if (stop > i) {
      if (flag != nullptr && is_empty(*r)) *flag = 1;
      *r = x->keys[stop - 1];
    }
    i = stop;
    if (i < x->key_count && x->keys[i].id == id) {
      const KeyRecord& k = x->keys[i];
      if (flag != nullptr) *flag = 0;
      if (is_empty(*r) || time_before(k.start, r->start)) *r = k;
    }
    if (x->is_leaf) {
      if (is_empty(*r)) return SEARCH_NO_RECORD;
      if (time_before(*t, r->start)) return SEARCH_BEFORE;
      return (flag != nullptr && *flag != 0) ? SEARCH_AFTER_LAST : SEARCH_AFTER;
    }
    const NodeRef child = x->children[i];
    x = view_child(fd, path, child, &buffer);
    if (x == nullptr) return SEARCH_READ_FAILED;
    path.push(child);
  }
}

// The last search from `node` down: the first open record of the point met,
// or else its record with the latest start.
int find_last(int fd, const KeyNode* node, Path path, std::int32_t id, KeyRecord* r) {
  KeyNode buffer;
  const KeyNode* x = node;
  for (;;) {
    int i = first_of_point(*x, id);
    const int n = x->key_count;
    for (; i < n; ++i) {
      const KeyRecord& k = x->keys[i];
      if (k.id > id) break;
      *r = k;
      if (k.end.seconds == -1) return SEARCH_FOUND;
    }
    if (x->is_leaf) return is_empty(*r) ? SEARCH_NO_RECORD : SEARCH_FOUND;
    const NodeRef child = x->children[i];
    x = view_child(fd, path, child, &buffer);
    if (x == nullptr) return SEARCH_READ_FAILED;
    path.push(child);
  }
}

int time_search(int fd, std::int32_t id, const Timestamp* t, KeyRecord* r, bool with_flag) {
  if (t == nullptr || r == nullptr) return SEARCH_READ_FAILED;
  return run_read(fd, int{SEARCH_READ_FAILED}, [&]() -> int {
    KeyNode buffer;
    NodeRef ref;
    const KeyNode* root;
    if (!read_root(fd, &ref) || (root = view_node(fd, ref, &buffer)) == nullptr)
      return SEARCH_READ_FAILED;
    set_empty_result(r, id);
    int flag = 0;
    return find_time(fd, root, Path::from_root(ref), id, t, r, with_flag ? &flag : nullptr);
  });
}

}  // namespace
}  // namespace xol::btree

using xol::btree::Path;

extern "C" {

int xol_btree_search_lock(int fd, int32_t id, const Timestamp* time, KeyRecord* result) {
  return xol::btree::time_search(fd, id, time, result, false);
}

int xol_btree_search_end(int fd, int32_t id, const Timestamp* time, KeyRecord* result) {
  return xol::btree::time_search(fd, id, time, result, true);
}

int xol_btree_search(int fd, int32_t id, const Timestamp* time, KeyRecord* result) {
  if (vyr_lockf_read(fd) != 0) return SEARCH_READ_FAILED;
  int outcome = xol_btree_search_lock(fd, id, time, result);
  vyr_unlockf(fd);
  return outcome;
}

int xol_btree_find_key(int fd, KeyNode* node, int32_t id, const Timestamp* time,
                       KeyRecord* result) {
  if (node == nullptr || time == nullptr || result == nullptr || !xol::btree::image_is_sane(node))
    return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&]() -> int {
    return xol::btree::find_time(fd, node, Path::from_node(node), id, time, result, nullptr);
  });
}

int xol_btree_find_key_end(int fd, KeyNode* node, int32_t id, const Timestamp* time,
                           KeyRecord* result, int* flag) {
  if (node == nullptr || time == nullptr || result == nullptr || flag == nullptr ||
      !xol::btree::image_is_sane(node))
    return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&]() -> int {
    return xol::btree::find_time(fd, node, Path::from_node(node), id, time, result, flag);
  });
}

int xol_btree_last_search_lock(int fd, int32_t id, KeyRecord* result) {
  if (result == nullptr) return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&]() -> int {
    KeyNode buffer;
    NodeRef ref;
    const KeyNode* root;
    if (!xol::btree::read_root(fd, &ref) ||
        (root = xol::btree::view_node(fd, ref, &buffer)) == nullptr)
      return SEARCH_READ_FAILED;
    xol::btree::set_empty_result(result, id);
    return xol::btree::find_last(fd, root, Path::from_root(ref), id, result);
  });
}

int xol_btree_last_search(int fd, int32_t id, KeyRecord* result) {
  if (vyr_lockf_read(fd) != 0) return SEARCH_READ_FAILED;
  int outcome = xol_btree_last_search_lock(fd, id, result);
  vyr_unlockf(fd);
  return outcome;
}

int xol_btree_last_find_key(int fd, KeyNode* node, int32_t id, KeyRecord* result) {
  if (node == nullptr || result == nullptr || !xol::btree::image_is_sane(node))
    return SEARCH_READ_FAILED;
  return xol::btree::run_read(
      fd, int{SEARCH_READ_FAILED}, [&] { return xol::btree::find_last(fd, node, Path::from_node(node), id, result); });
}

}  // extern "C"
