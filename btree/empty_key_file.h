// The key file a new file set starts with, as the history server writes it:
// bytes 0-3 name node -1 (offset 5096) as the root, bytes 4-5095 are zero,
// and the root is a leaf holding no keys.
#pragma once

#include <cstddef>

#include "xolsys.h"

namespace xol::btree {

struct EmptyKeyFile {
  NodeRef root;
  unsigned char unused[XOL_BTREE_NODE_SIZE - sizeof(NodeRef)];
  KeyNode leaf;
};
static_assert(sizeof(EmptyKeyFile) == 2 * std::size_t{XOL_BTREE_NODE_SIZE});
static_assert(offsetof(EmptyKeyFile, leaf) == XOL_BTREE_NODE_SIZE);

inline EmptyKeyFile empty_key_file() {
  EmptyKeyFile file{};
  file.root = -1;
  file.leaf.self_ref = -1;
  file.leaf.is_leaf = 1;
  return file;
}

}  // namespace xol::btree
