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

std::int64_t compacted_file_size(std::int64_t records) {
  // The builder places the nodes of that many records (equal keys may follow
  // each other) and writes none.
  TreeBuilder builder(-1);
  const KeyRecord record{};
  for (std::int64_t i = 0; i < records; ++i) builder.add(record);
  builder.finish();
  return builder.file_size();
}

}  // namespace xol::btree
