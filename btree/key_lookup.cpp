#include "btree/key_lookup.h"

#include "btree/node_io.h"
#include "btree/operation.h"

namespace xol::btree {

int find_stored_key(int fd, const KeyRecord& key, KeyRecord* found) {
  return run_read(fd, -1, [&](Operation& op) -> int {
    KeyNode buffer;
    NodeRef ref;
    if (!read_root(op, &ref)) return -1;
    const KeyNode* x = view_node(op, ref, &buffer);
    if (x == nullptr) return -1;
    Path path = Path::from_root(ref);
    for (;;) {
      // Keys equal to the one sought may lie in the subtree left of an equal
      // separator, so the first slot not below it is the one to test.
      const int i = first_not_below(*x, key);
      if (i < x->key_count && key_equal(x->keys[i], key)) {
        if (found != nullptr) *found = x->keys[i];
        return 1;
      }
      if (x->is_leaf) return 0;
      const NodeRef child = x->children[i];
      x = view_child(op, path, child, &buffer);
      if (x == nullptr) return -1;
      path.push(child);
    }
  });
}

}  // namespace xol::btree
