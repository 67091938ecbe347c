// A change cut short by a failing write loses no record: a workload with
// splits, root growth, borrows from both sides, merges and the root shrinking
// runs once for every write, with that write falling short, and the file is
// then checked against every record that was in it before.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>

#include "platform/file_io.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

std::atomic<long> writes_seen{0};
std::atomic<long> failing_write{0};  // 0: none fails

long fail_one_write(int, std::size_t count, std::int64_t) {
  long n = ++writes_seen;
  return n == failing_write.load() ? 0 : static_cast<long>(count);
}

// The chosen write kills its process just before it would happen.
long kill_at_write(int, std::size_t count, std::int64_t) {
  if (++writes_seen == failing_write.load()) ::raise(SIGKILL);
  return static_cast<long>(count);
}

// Record i: point i / 50, slot i % 50 of 100 s, closed after 50 s.
KeyRecord record(int i) { return make_record(i / 50, i % 50 * 100, i % 50 * 100 + 50, i); }

constexpr int kHot = 1000;          // records the deletions work on
constexpr size_t kLaterSteps = 40;  // steps run after the cut one

struct Step {
  bool insert;
  int index;
};

// Ascending inserts until the root is an internal node holding 127 keys.
int build_base(int fd) {
  int i = 0;
  for (;; ++i) {
    KeyNode root = read_node_at(fd, root_of(fd));
    if (!root.is_leaf && root.key_count == 127) return i;
    KeyRecord r = record(i);
    EXPECT_EQ(xol_btree_insert(fd, &r), 0);
  }
}

// Growth past the full root, then deletions that thin out the left part of
// the tree until its two top subtrees merge and the root gives way.
std::vector<Step> workload(int base) {
  std::vector<Step> steps;
  for (int i = base; i < base + 70; ++i) steps.push_back({true, i});
  for (int round = 0; round < 2; ++round)
    for (int i = round; i < kHot; i += 7) steps.push_back({false, i});
  return steps;
}

class BtreeFaultTest : public KeyFileTest {
 protected:
  ~BtreeFaultTest() override { platform::set_write_fault_hook(nullptr); }

  void reopen_with(const std::string& bytes) {
    vyr_closef(fd_);
    write_file(path_, bytes);
    fd_ = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
    ASSERT_GE(fd_, 0);
  }

  int apply(const Step& s) {
    KeyRecord r = record(s.index);
    return s.insert ? xol_btree_insert(fd_, &r) : xol_btree_delete(fd_, &r);
  }

  int base_count_ = 0;

  // Copies of each record index in the tree (checker's view).
  std::map<int, int> stored() {
    std::vector<KeyRecord> records = checked_records();
    std::map<int, int> copies;
    for (const KeyRecord& r : records) {
      EXPECT_TRUE(same_bytes(r, record(r.aux1))) << r.aux1;
      copies[r.aux1]++;
    }
    return copies;
  }

  // After a change cut short at step n: the records of before it are all
  // there, the next steps succeed, and nothing is lost after them either.
  void check_after_cut(const std::vector<Step>& steps, size_t n, std::map<int, int> expected) {
    const Step cut = steps[n];
    std::map<int, int> check = expected;
    if (!cut.insert) check.erase(cut.index);  // the record the cut change was about
    expect_all_found(check);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<int, int> have = stored();
    expected[cut.index] = have[cut.index];
    if (expected[cut.index] == 0) expected.erase(cut.index);
    for (size_t m = n + 1; m < steps.size() && m <= n + kLaterSteps; ++m) {
      const Step& s = steps[m];
      if (!s.insert && expected.count(s.index) == 0) continue;
      ASSERT_EQ(apply(s), 0) << "step " << m;
      if (s.insert) {
        expected[s.index]++;
      } else if (--expected[s.index] == 0) {
        expected.erase(s.index);
      }
    }
    expect_all_found(expected);
  }

  // The model after the first n steps on the base.
  std::map<int, int> model_after(const std::vector<Step>& steps, size_t n) {
    std::map<int, int> expected;
    for (int i = 0; i < base_count_; ++i) expected[i] = 1;
    for (size_t m = 0; m < n; ++m) {
      if (steps[m].insert) {
        expected[steps[m].index]++;
      } else if (--expected[steps[m].index] == 0) {
        expected.erase(steps[m].index);
      }
    }
    return expected;
  }

  // Every expected record is in the tree and a search at its start finds it.
  void expect_all_found(const std::map<int, int>& expected) {
    std::map<int, int> have = stored();
    for (const auto& [index, copies] : expected) {
      ASSERT_GE(have[index], 1) << "record " << index << " lost";
      if (index % 50 != 0 && index > kHot && index < base_count_) continue;  // sample the rest
      KeyRecord r = record(index), got;
      Timestamp t{r.start.seconds + 10, 0};
      ASSERT_EQ(xol_btree_search(fd_, r.id, &t, &got), SEARCH_FOUND) << index;
      ASSERT_TRUE(same_bytes(got, r)) << index;
    }
  }
};

TEST_F(BtreeFaultTest, NoRecordLostWhereverAWriteFallsShort) {
  const int base_count = base_count_ = build_base(fd_);
  const std::string base = read_file(path_);
  const std::vector<Step> steps = workload(base_count);

  // A clean run: counts the writes and shows the workload takes every path.
  using btree::Reshape;
  const Reshape kinds[] = {Reshape::kLeafSplit,  Reshape::kInternalSplit, Reshape::kRootGrowth,
                           Reshape::kBorrowLeft, Reshape::kBorrowRight,   Reshape::kMerge,
                           Reshape::kRootShrink};
  std::int64_t before[7];
  for (int k = 0; k < 7; ++k) before[k] = btree::reshape_count(kinds[k]);
  writes_seen = 0;
  failing_write = 0;
  platform::set_write_fault_hook(fail_one_write);
  for (const Step& s : steps) ASSERT_EQ(apply(s), 0);
  const long total_writes = writes_seen;
  for (int k = 0; k < 7; ++k)
    ASSERT_GT(btree::reshape_count(kinds[k]), before[k]) << "reshape " << k << " not taken";
  EXPECT_EQ(btree::check_key_file(fd_).levels, 2);  // grew to three levels and shrank back
  std::printf("fault test: %ld writes in the workload\n", total_writes);

  std::map<int, int> expected_base;
  for (int i = 0; i < base_count; ++i) expected_base[i] = 1;
  for (long fail = 1; fail <= total_writes; ++fail) {
    SCOPED_TRACE("write " + std::to_string(fail) + " of " + std::to_string(total_writes));
    platform::set_write_fault_hook(nullptr);
    reopen_with(base);
    std::map<int, int> expected = expected_base;
    writes_seen = 0;
    failing_write = fail;
    platform::set_write_fault_hook(fail_one_write);
    size_t n = 0;
    for (; n < steps.size(); ++n) {
      if (apply(steps[n]) != 0) break;
      if (steps[n].insert) {
        expected[steps[n].index]++;
      } else if (--expected[steps[n].index] == 0) {
        expected.erase(steps[n].index);
      }
    }
    ASSERT_LT(n, steps.size()) << "the failing write was never reached";
    platform::set_write_fault_hook(nullptr);
    // Later changes are not confused by what the cut change left.
    check_after_cut(steps, n, expected);
    if (HasFatalFailure()) return;
  }
  std::printf("fault test: %ld writes, each cut once\n", total_writes);
}

TEST_F(BtreeFaultTest, NoRecordLostWhenTheWriterIsKilled) {
  base_count_ = build_base(fd_);
  const std::string base = read_file(path_);
  const std::vector<Step> steps = workload(base_count_);
  writes_seen = 0;
  failing_write = 0;
  platform::set_write_fault_hook(fail_one_write);  // counts only
  for (const Step& s : steps) ASSERT_EQ(apply(s), 0);
  platform::set_write_fault_hook(nullptr);
  const long total_writes = writes_seen;

  // A process of its own runs the workload and dies at write k (every
  // third one), telling the parent through a pipe which step it was in.
  for (long kill = 1; kill <= total_writes; kill += 3) {
    SCOPED_TRACE("killed at write " + std::to_string(kill));
    reopen_with(base);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    int pid = start_child([&] {
      ::close(progress[0]);
      int fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
      writes_seen = 0;
      failing_write = kill;
      platform::set_write_fault_hook(kill_at_write);
      for (size_t n = 0; n < steps.size(); ++n) {
        std::uint32_t step = static_cast<std::uint32_t>(n);
        if (::write(progress[1], &step, sizeof step) != sizeof step) return 2;
        KeyRecord r = record(steps[n].index);
        int rc = steps[n].insert ? xol_btree_insert(fd, &r) : xol_btree_delete(fd, &r);
        if (rc != 0) return 3;
      }
      return 0;
    });
    ::close(progress[1]);
    std::uint32_t step = 0, last = 0;
    while (::read(progress[0], &step, sizeof step) == sizeof step) last = step;
    ::close(progress[0]);
    ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
    // The dead writer's lock went with it; this process carries on.
    check_after_cut(steps, last, model_after(steps, last));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace xol::test
