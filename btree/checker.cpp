/*
 * Walks the tree depth first from the root, checking each node before going below it. One Walker
 * serves one check: run() settles the journal first, since that decides which bytes and file size
 * the walk sees, and the walk then fills the shared report. The first problem ends the descent, so
 * the counts in a failed report cover only the part walked.
 */
#include "btree/checker.h"

#include <cstdio>
#include <unordered_set>

#include "btree/node_io.h"
#include "btree/operation.h"

namespace xol::btree {
namespace {

std::string describe(NodeRef ref) {
  char text[64];
  std::snprintf(text, sizeof text, "node %d (offset %lld)", ref,
                static_cast<long long>(node_offset(ref)));
  return text;
}

class Walker {
 public:
  Walker(int fd, std::vector<KeyRecord>* records)
      : fd_(fd), records_(records), inspect_(fd, Operation::Mode::kInspect) {}

  KeyFileReport run(bool recover) {
    if (recover) {
      Operation change(fd_, Operation::Mode::kRecover);
      const Result r = change.begin();
      if (r == Result::kNoJournal || r == Result::kManyNames || r == Result::kNoName)
        report_.journal = change.why();
      else if (r != Result::kOk)
        return fail("an unfinished change cannot be completed");
      report_.recovered = change.recovered();
    }
    // A refused journal is reported as such and the key file read without it.
    inspect_.begin();
    // A reason already given by the recovery attempt stands.
    if (report_.journal.empty()) report_.journal = inspect_.why();
    report_.pending = inspect_.reading_through_journal();
    file_size_ = inspect_.size();
    NodeRef root;
    if (!read_root(inspect_, &root)) return fail("bytes 0-3 do not name a node");
    KeyNode node;
    if (!load(root, &node)) return report_;
    walk(Path::from_root(root), node, nullptr, nullptr);
    end_run();
    report_.file_size = file_size_;
    if (report_.problem.empty()) report_.ok = true;
    return report_;
  }

 private:
  KeyFileReport fail(const std::string& problem) {
    if (report_.problem.empty()) report_.problem = problem;
    return report_;
  }

  // The place is checked before anything is read. The comma operator drops the report fail()
  // returns, so the caller gets false.
  bool load(NodeRef ref, KeyNode* node) {
    if (!plausible_ref(ref)) return fail(describe(ref) + ": reference into bytes 0-3"), false;
    if (node_offset(ref) + kNodeSize > file_size_)
      return fail(describe(ref) + ": past the end of the file"), false;
    // Entered before the node is read, so a reference cycle ends here instead of looping.
    if (!seen_.insert(ref).second) return fail(describe(ref) + ": reached twice"), false;
    if (!read_node(inspect_, ref, node))
      return fail(describe(ref) + ": self_ref or key_count wrong, or unreadable"), false;
    ++report_.nodes;
    return true;
  }

  // Every key in key order: counts the runs of equal keys.
  void visit(const KeyRecord& k) {
    if (records_) records_->push_back(k);
    if (run_count_ > 0 && key_equal(k, run_key_)) {
      ++run_count_;
      return;
    }
    end_run();
    run_key_ = k;
    run_count_ = 1;
  }
  // Closes the current run. For keys A A B, B's arrival closes A with a count of 2; the last run
  // has no successor, so run() closes it. Past the listing limit, repeats are still counted.
  void end_run() {
    if (run_count_ > 1) {
      if (report_.repeats.size() < kRepeatsListed)
        report_.repeats.push_back({run_key_, run_count_});
      ++report_.repeated_keys;
    }
    run_count_ = 0;
  }

  // Walks the subtree of `x`, whose keys must lie within [low, high].
  void walk(const Path& path, const KeyNode& x, const KeyRecord* low, const KeyRecord* high) {
    const int depth = path.depth;
    const bool root = depth == 1;
    if (report_.fill.size() < static_cast<std::size_t>(depth)) report_.fill.resize(depth);
    ++report_.fill[depth - 1].nodes;
    report_.fill[depth - 1].keys += x.key_count;
    if (!root && (x.key_count < kMinKeys || x.key_count > kMaxKeys))
      return (void)fail(describe(x.self_ref) + ": key count outside 63..127");
    for (int i = 0; i < x.key_count; ++i) {
      const KeyRecord& k = x.keys[i];
      // Strict comparisons let a key equal its neighbour or a separator; a null bound is open, as
      // both are at the root.
      if ((i > 0 && key_less(k, x.keys[i - 1])) || (low && key_less(k, *low)) ||
          (high && key_greater(k, *high)))
        return (void)fail(describe(x.self_ref) + ": keys out of order");
    }
    if (x.is_leaf) {
      // The leftmost leaf sets the depth that later leaves must match.
      if (report_.levels == 0) report_.levels = depth;
      if (report_.levels != depth)
        return (void)fail(describe(x.self_ref) + ": leaves at different depths");
      report_.records += x.key_count;
      for (int i = 0; i < x.key_count; ++i) visit(x.keys[i]);
      return;
    }
    if (!path.can_descend()) return (void)fail(describe(x.self_ref) + ": tree too deep");
    // With 2 keys the order is child 0, key 0, child 1, key 1, child 2, so there is one more child
    // than keys.
    for (int j = 0; j <= x.key_count && report_.problem.empty(); ++j) {
      KeyNode child;
      if (!load(x.children[j], &child)) return;
      if (path.contains(child.self_ref))
        return (void)fail(describe(child.self_ref) + ": points back up the path");
      // Between the separators: low..key j-1 ..child.. key j..high.
      const KeyRecord* child_low = j > 0 ? &x.keys[j - 1] : low;
      const KeyRecord* child_high = j < x.key_count ? &x.keys[j] : high;
      // A separator is visited between its two subtrees, which keeps visit() in key order and lets
      // a run of equal keys span nodes.
      if (j > 0) visit(x.keys[j - 1]);
      walk(path.below(child.self_ref), child, child_low, child_high);
    }
    // Separators are records too, held only here and not repeated in the leaves.
    report_.records += x.key_count;
  }

  int fd_;
  std::vector<KeyRecord>* records_;
  Operation inspect_;  // the reads of the walk
  std::int64_t file_size_ = 0;
  std::unordered_set<NodeRef> seen_;
  KeyRecord run_key_{};
  std::int64_t run_count_ = 0;
  KeyFileReport report_;
};

}  // namespace

// After a failure, records holds the keys visited before the problem.
KeyFileReport check_key_file(int fd, std::vector<KeyRecord>* records, bool recover) {
  if (records) records->clear();
  return Walker(fd, records).run(recover);
}

}  // namespace xol::btree
