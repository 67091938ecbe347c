/*
 * Merges a key file's stored records with sorted new ones into a new tree, in one forward pass.
 * Each side holds one record ahead; the lower key goes to the builder and only that side advances.
 * The first failure ends the pass with a fault and errno. A separate check tells whether a key
 * file has no keys.
 */
#include "btree/bulk_load.h"

#include <cerrno>

#include "btree/node_io.h"
#include "btree/operation.h"
#include "btree/stored_records.h"
#include "btree/tree_builder.h"

namespace xol::btree {

BulkLoadResult write_loaded_tree(int new_fd, int stored_fd, SortedRuns& input, bool keep_repeats,
                                 const std::function<void(const LineRecord&)>& repeated,
                                 const std::function<void(std::int64_t)>& progress) {
  BulkLoadResult result;
  TreeBuilder builder(new_fd, progress);
  StoredRecords stored(stored_fd);
  KeyRecord held{};
  LineRecord given{};
  bool have_held = stored_fd >= 0 && stored.next(&held);
  bool have_given = input.next(&given);
  KeyRecord last{};
  bool placed_any = false;
  auto stop = [&](BulkLoadResult::Fault fault) {
    result.fault = fault;
    result.error = errno;
    return result;
  };
  for (;;) {
    // A false next can mean failure as well as the end, so both sides are checked before the loop
    // may finish.
    if (stored.failed()) return stop(BulkLoadResult::Fault::kStored);
    if (input.failed()) return stop(BulkLoadResult::Fault::kRuns);
    if (!have_held && !have_given) break;
    // On equal keys the stored record goes first, which makes the given one the repeat.
    const bool take_stored = have_held && (!have_given || !key_less(given.record, held));
    if (take_stored) {
      if (!builder.add(held)) return stop(BulkLoadResult::Fault::kNewFile);
      last = held;
      ++result.stored;
      have_held = stored.next(&held);
    } else {
      if (!keep_repeats && placed_any && key_equal(last, given.record)) {
        if (repeated) repeated(given);
      } else {
        if (!builder.add(given.record)) return stop(BulkLoadResult::Fault::kNewFile);
        last = given.record;
        ++result.loaded;
      }
      have_given = input.next(&given);
    }
    placed_any = true;
  }
  // Keeps a stale errno out of the result if finish fails without setting one.
  errno = 0;
  if (!builder.finish()) return stop(BulkLoadResult::Fault::kNewFile);
  result.file_size = builder.file_size();
  return result;
}

// Returns 1 for a root leaf without keys, -1 when the root cannot be read, otherwise 0.
int key_file_is_empty(int fd) {
  return run_read<int>(fd, -1, [&](Operation& op) {
    NodeRef root = 0;
    KeyNode buffer;
    if (!read_root(op, &root)) return -1;
    const KeyNode* node = view_node(op, root, &buffer);
    if (node == nullptr) return -1;
    return node->is_leaf && node->key_count == 0 ? 1 : 0;
  });
}

}  // namespace xol::btree
