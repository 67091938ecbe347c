// Time search and last search: one path from the root to a leaf, one node
// read per level, nothing written.
//
// The descent follows the search position of (id, time) in key order, so both
// neighbours of that position are met on the way down.  The walk is a loop
// over one node buffer; each level reads its child into that buffer.  The
// locking forms first try the search that takes no lock
// (btree/optimistic_search.h) and take the read lock only when it cannot
// answer.
#include <cstring>

#include "btree/node_io.h"
#include "btree/operation.h"
#include "btree/optimistic_search.h"
#include "btree/search_step.h"
#include "btree/steps.h"
#include "vyr.h"

namespace xol::btree {
namespace {

// The time search from `node` down.
int find_time(Operation& op, const KeyNode* node, Path path, std::int32_t id, const Timestamp* t,
              KeyRecord* r, int* flag) {
  KeyNode buffer;
  const KeyNode* x = node;
  for (;;) {
    int slot = 0;
    // r and flag carry what the levels above found: a neighbour met in an inner node stands unless
    // this node or one below holds a closer one.
    const int outcome = time_step(NodeImage(*x), id, *t, r, flag, &slot);
    if (outcome != kDescend) return outcome;
    const NodeRef child = x->children[slot];
    x = view_child(op, path, child, &buffer);
    if (x == nullptr) return SEARCH_READ_FAILED;
    path.push(child);
  }
}

// The last search from `node` down.
int find_last(Operation& op, const KeyNode* node, Path path, std::int32_t id, KeyRecord* r) {
  KeyNode buffer;
  const KeyNode* x = node;
  for (;;) {
    int slot = 0;
    // The child taken is the one just past the point's last key here. With ids 3, 7, 7, 9, id 7
    // and both its records closed, slot is 3, where later records of 7 would lie.
    const int outcome = last_step(NodeImage(*x), id, r, &slot);
    if (outcome != kDescend) return outcome;
    const NodeRef child = x->children[slot];
    x = view_child(op, path, child, &buffer);
    if (x == nullptr) return SEARCH_READ_FAILED;
    path.push(child);
  }
}

// With records [10, 20] and [30, 40] in a root that is a leaf, t = 25 leaves the first in *r and
// gives SEARCH_AFTER. t = 50 leaves the second and gives SEARCH_AFTER_LAST if with_flag is set,
// else SEARCH_AFTER.
int time_search(int fd, std::int32_t id, const Timestamp* t, KeyRecord* r, bool with_flag) {
  if (t == nullptr || r == nullptr) return SEARCH_READ_FAILED;
  return run_read(fd, int{SEARCH_READ_FAILED}, [&](Operation& op) -> int {
    KeyNode buffer;
    NodeRef ref;
    const KeyNode* root;
    if (!read_root(op, &ref) || (root = view_node(op, ref, &buffer)) == nullptr)
      return SEARCH_READ_FAILED;
    // time_step reads *r before writing it and takes start.seconds == -1 as no record yet; a
    // leftover record would be weighed as a neighbour.
    set_empty_result(r, id);
    int flag = 0;
    return find_time(op, root, Path::from_root(ref), id, t, r, with_flag ? &flag : nullptr);
  });
}

}  // namespace
}  // namespace xol::btree

using xol::btree::Path;
using xol::btree::Unlocked;

extern "C" {

int xol_btree_search_lock(int fd, int32_t id, const Timestamp* time, KeyRecord* result) {
  return xol::btree::time_search(fd, id, time, result, false);
}

int xol_btree_search_end(int fd, int32_t id, const Timestamp* time, KeyRecord* result) {
  return xol::btree::time_search(fd, id, time, result, true);
}

int xol_btree_search(int fd, int32_t id, const Timestamp* time, KeyRecord* result) {
  if (time == nullptr || result == nullptr) return SEARCH_READ_FAILED;
  int outcome = SEARCH_READ_FAILED;
  const Unlocked how = xol::btree::time_search_unlocked(fd, id, *time, result, &outcome);
  if (how == Unlocked::kAnswered) return outcome;
  // In this order a refused descriptor is never locked, and neither failure leaves a lock to
  // release. kUnavailable, kBusy and kUnsettled go on to the locked search.
  if (how == Unlocked::kRefused || vyr_lockf_read(fd) != 0) return SEARCH_READ_FAILED;
  if (how == Unlocked::kBusy) xol::btree::settle_after_busy(fd);
  outcome = xol_btree_search_lock(fd, id, time, result);
  vyr_unlockf(fd);
  return outcome;
}

// Unlike the searches from the root, this does not empty *result: it is weighed as a neighbour
// found above `node`, so the caller fills it first, with start.seconds -1 when there is none.
int xol_btree_find_key(int fd, KeyNode* node, int32_t id, const Timestamp* time,
                       KeyRecord* result) {
  if (node == nullptr || time == nullptr || result == nullptr || !xol::btree::image_is_sane(node))
    return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&](xol::btree::Operation& op) -> int {
    return xol::btree::find_time(op, node, Path::from_node(node), id, time, result, nullptr);
  });
}

// *flag is input too: it changes only where the walk meets records of the point, and the leaf
// reads it to choose between SEARCH_AFTER_LAST and SEARCH_AFTER. The caller sets it beforehand.
int xol_btree_find_key_end(int fd, KeyNode* node, int32_t id, const Timestamp* time,
                           KeyRecord* result, int* flag) {
  if (node == nullptr || time == nullptr || result == nullptr || flag == nullptr ||
      !xol::btree::image_is_sane(node))
    return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&](xol::btree::Operation& op) -> int {
    return xol::btree::find_time(op, node, Path::from_node(node), id, time, result, flag);
  });
}

int xol_btree_last_search_lock(int fd, int32_t id, KeyRecord* result) {
  if (result == nullptr) return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&](xol::btree::Operation& op) -> int {
    KeyNode buffer;
    NodeRef ref;
    const KeyNode* root;
    if (!xol::btree::read_root(op, &ref) ||
        (root = xol::btree::view_node(op, ref, &buffer)) == nullptr)
      return SEARCH_READ_FAILED;
    // last_step leaves *r alone in a node without the point's records, and the leaf judges by *r,
    // so without this an unknown id could return SEARCH_FOUND with the caller's old bytes.
    xol::btree::set_empty_result(result, id);
    return xol::btree::find_last(op, root, Path::from_root(ref), id, result);
  });
}

int xol_btree_last_search(int fd, int32_t id, KeyRecord* result) {
  if (result == nullptr) return SEARCH_READ_FAILED;
  int outcome = SEARCH_READ_FAILED;
  const Unlocked how = xol::btree::last_search_unlocked(fd, id, result, &outcome);
  if (how == Unlocked::kAnswered) return outcome;
  if (how == Unlocked::kRefused || vyr_lockf_read(fd) != 0) return SEARCH_READ_FAILED;
  // Needs the read lock just taken. If the counter stays stuck, its value is noted so that later
  // unlocked searches skip the wait.
  if (how == Unlocked::kBusy) xol::btree::settle_after_busy(fd);
  outcome = xol_btree_last_search_lock(fd, id, result);
  vyr_unlockf(fd);
  return outcome;
}

// A record already in *result counts as found: when nothing from `node` down matches id, it comes
// back unchanged with SEARCH_FOUND.
int xol_btree_last_find_key(int fd, KeyNode* node, int32_t id, KeyRecord* result) {
  if (node == nullptr || result == nullptr || !xol::btree::image_is_sane(node))
    return SEARCH_READ_FAILED;
  return xol::btree::run_read(fd, int{SEARCH_READ_FAILED}, [&](xol::btree::Operation& op) {
    return xol::btree::find_last(op, node, Path::from_node(node), id, result);
  });
}

}  // extern "C"
