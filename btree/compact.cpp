/*
 * Hands the records one at a time to a TreeBuilder, stopping at the first it refuses, then
 * finishes the tree.
 */
#include "btree/compact.h"

#include "btree/tree_builder.h"

namespace xol::btree {

bool build_key_file(int fd, const std::vector<KeyRecord>& records,
                    const std::function<void(std::int64_t)>& progress) {
  TreeBuilder builder(fd, progress);
  for (const KeyRecord& record : records)
    if (!builder.add(record)) return false;
  return builder.finish();
}

}  // namespace xol::btree
