// A change is all or nothing whatever happens to its writes.  A workload with
// splits, root growth, borrows from both sides, merges and the root shrinking
// runs once for every write of it, with that write failing (once, or until
// the change gives up) or its process killed just before it or halfway
// through it; the file is then checked against every record that was in it
// before, the change in flight must be whole or absent, and later changes
// that reshape the tree must find nothing wrong.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "btree/journal_format.h"
#include "platform/file_io.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

std::atomic<long> writes_seen{0};
std::atomic<long> failing_write{0};  // 0: none fails
std::atomic<bool> kill_pending{false};

long count_writes(int, std::size_t count, std::int64_t) {
  ++writes_seen;
  return static_cast<long>(count);
}

// The chosen write fails; the next ones go through.
long fail_one_write(int, std::size_t count, std::int64_t) {
  return ++writes_seen == failing_write.load() ? 0 : static_cast<long>(count);
}

// The chosen write and every one after it fail, as on a disk gone bad.
long fail_from_write(int, std::size_t count, std::int64_t) {
  return ++writes_seen >= failing_write.load() ? -1 : static_cast<long>(count);
}

// The chosen write kills its process just before it would happen.
long kill_at_write(int, std::size_t count, std::int64_t) {
  if (++writes_seen == failing_write.load()) ::raise(SIGKILL);
  return static_cast<long>(count);
}

// The chosen write moves its bytes up to the next 4 KiB boundary, as the
// kernel does when SIGKILL arrives inside a write; the process dies at its
// next write (the rest of that node, when there is one).
long kill_inside_write(int, std::size_t count, std::int64_t offset) {
  if (kill_pending.load()) ::raise(SIGKILL);
  if (++writes_seen != failing_write.load()) return static_cast<long>(count);
  kill_pending = true;
  const std::int64_t boundary = (offset / 4096 + 1) * 4096;
  return static_cast<long>(
      std::min<std::int64_t>(static_cast<std::int64_t>(count), boundary - offset));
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

  // Runs the workload on the base once and counts its writes; shows that it
  // takes every reshape path.
  long count_workload(const std::vector<Step>& steps) {
    using btree::Reshape;
    const Reshape kinds[] = {Reshape::kLeafSplit,  Reshape::kInternalSplit, Reshape::kRootGrowth,
                             Reshape::kBorrowLeft, Reshape::kBorrowRight,   Reshape::kMerge,
                             Reshape::kRootShrink};
    std::int64_t before[7];
    for (int k = 0; k < 7; ++k) before[k] = btree::reshape_count(kinds[k]);
    writes_seen = 0;
    platform::set_write_fault_hook(count_writes);
    for (const Step& s : steps) EXPECT_EQ(apply(s), 0);
    platform::set_write_fault_hook(nullptr);
    for (int k = 0; k < 7; ++k)
      EXPECT_GT(btree::reshape_count(kinds[k]), before[k]) << "reshape " << k << " not taken";
    EXPECT_EQ(btree::check_key_file(fd_).levels, 2);  // grew to three levels and shrank back
    std::printf("fault test: %ld writes in the workload\n", writes_seen.load());
    return writes_seen;
  }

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

TEST_F(BtreeFaultTest, AFailingWriteLeavesTheChangeWholeOrAbsent) {
  const int base_count = base_count_ = build_base(fd_);
  const std::string base = read_file(path_);
  const std::vector<Step> steps = workload(base_count);
  const long total_writes = count_workload(steps);
  std::map<int, int> expected_base;
  for (int i = 0; i < base_count; ++i) expected_base[i] = 1;

  struct Case {
    const char* name;
    platform::IoFaultHook hook;
    bool cuts;  // whether the change returns 1
  };
  for (const Case& c : {Case{"fails once", fail_one_write, false},
                        Case{"fails until the change gives up", fail_from_write, true}}) {
    for (long fail = 1; fail <= total_writes; ++fail) {
      SCOPED_TRACE(std::string(c.name) + ": write " + std::to_string(fail) + " of " +
                   std::to_string(total_writes));
      reopen_with(base);
      writes_seen = 0;
      failing_write = fail;
      platform::set_write_fault_hook(c.hook);
      size_t n = 0;
      for (; n < steps.size(); ++n) {
        if (apply(steps[n]) != 0) break;
      }
      platform::set_write_fault_hook(nullptr);
      if (!c.cuts) {
        // A write that fails once is written again: nothing is lost at all.
        ASSERT_EQ(n, steps.size());
        std::map<int, int> all = model_after(steps, n);
        expect_all_found(all);
        ASSERT_EQ(stored(), all);
        continue;
      }
      ASSERT_LT(n, steps.size()) << "the failing write was never reached";
      // The failed change is committed in the journal: readers see it whole,
      // the next change writes it out.
      ASSERT_TRUE(btree::check_key_file(fd_).pending);
      check_after_cut(steps, n, model_after(steps, n));
      if (HasFatalFailure()) return;
    }
  }
  std::printf("fault test: %ld writes, each failed in turn\n", total_writes);
}

TEST_F(BtreeFaultTest, AKilledWriterLeavesTheChangeWholeOrAbsent) {
  base_count_ = build_base(fd_);
  const std::string base = read_file(path_);
  const std::vector<Step> steps = workload(base_count_);
  const long total_writes = count_workload(steps);

  // A process of its own runs the workload and dies at write k, before it
  // or inside it, telling the parent through a pipe which step it was in.
  struct Case {
    const char* name;
    platform::IoFaultHook hook;
  };
  for (const Case& c : {Case{"before", kill_at_write}, Case{"inside", kill_inside_write}}) {
    for (long kill = 1; kill <= total_writes; kill += 2) {
      SCOPED_TRACE(std::string("killed ") + c.name + " write " + std::to_string(kill));
      reopen_with(base);
      int progress[2];
      ASSERT_EQ(::pipe(progress), 0);
      int pid = start_child([&] {
        ::close(progress[0]);
        int fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
        writes_seen = 0;
        failing_write = kill;
        platform::set_write_fault_hook(c.hook);
        for (size_t n = 0; n < steps.size(); ++n) {
          std::uint32_t step = static_cast<std::uint32_t>(n);
          XOL_CHILD_CHECK_EQ(::write(progress[1], &step, sizeof step), ssize_t{sizeof step});
          KeyRecord r = record(steps[n].index);
          int rc = steps[n].insert ? xol_btree_insert(fd, &r) : xol_btree_delete(fd, &r);
          XOL_CHILD_CHECK_EQ(rc, 0);
        }
        if (kill_pending) ::raise(SIGKILL);  // the torn write was the last one
        return 0;
      });
      ::close(progress[1]);
      std::uint32_t step = 0, last = 0;
      while (::read(progress[0], &step, sizeof step) == sizeof step) last = step;
      ::close(progress[0]);
      ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
      // Every write comes after the commit: the dead writer left a committed
      // journal, which readers read through and the next change completes.
      ASSERT_TRUE(btree::check_key_file(fd_).pending);
      check_after_cut(steps, last, model_after(steps, last));
      if (HasFatalFailure()) return;
      ASSERT_FALSE(btree::check_key_file(fd_).pending);
    }
  }
}

// What reaches the key file is the bytes a change alters; the journal keeps
// what the change staged (an update: the record), which a redo after a
// crash writes again.
std::vector<std::pair<std::int64_t, std::size_t>> writes_made;
long note_write(int, std::size_t count, std::int64_t offset) {
  writes_made.emplace_back(offset, count);
  return static_cast<long>(count);
}

TEST_F(BtreeFaultTest, AChangeWritesOnlyTheBytesItAlters) {
  for (int i = 0; i < 300; ++i) {
    KeyRecord r = record(i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  KeyRecord key = record(123), values = key;
  values.aux3 = 77;
  values.aux4 = 78;
  platform::set_write_fault_hook(note_write);
  ASSERT_EQ(xol_btree_update(fd_, &key, &values), 0);
  // Unchanged values: nothing to write at all.
  ASSERT_EQ(xol_btree_update(fd_, &key, &values), 0);
  platform::set_write_fault_hook(nullptr);
  ASSERT_EQ(writes_made.size(), 1u);
  EXPECT_LE(writes_made[0].second, 8u);  // aux3 and aux4
  const std::string journal = read_file(path_ + btree::kJournalSuffix);
  btree::JournalHeader h;
  std::memcpy(&h, journal.data(), sizeof h);
  ASSERT_EQ(h.entry_count, 1u);
  EXPECT_EQ(h.entries[0].length, static_cast<std::int32_t>(sizeof(KeyRecord)));
  EXPECT_GE(writes_made[0].first, h.entries[0].offset);  // inside that record
  EXPECT_LE(writes_made[0].first + static_cast<std::int64_t>(writes_made[0].second),
            h.entries[0].offset + h.entries[0].length);
  KeyRecord got;
  const Timestamp t{key.start.seconds + 1, 0};
  ASSERT_EQ(xol_btree_search(fd_, key.id, &t, &got), SEARCH_FOUND);
  EXPECT_TRUE(same_bytes(got, values));
  EXPECT_EQ(checked_records().size(), 300u);
}

// An update stages only its record.  Its writer killed before or inside the
// write to the key file leaves that record committed in the journal: every
// way of reading sees the new values in the node around it, and the next
// change writes them.
TEST_F(BtreeFaultTest, AKilledUpdateIsReadThroughTheJournal) {
  for (int i = 0; i < 300; ++i) {
    KeyRecord r = record(i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  // A record in a leaf whose changed bytes (12 to 36) cross a 4 KiB
  // boundary, so a write of them can be cut.
  KeyRecord across{};
  const KeyNode root = read_node_at(fd_, root_of(fd_));
  ASSERT_FALSE(root.is_leaf);
  for (int c = 0; c <= root.key_count && across.id == 0; ++c) {
    const KeyNode leaf = read_node_at(fd_, root.children[c]);
    for (int j = 0; j < leaf.key_count; ++j) {
      const std::int64_t at = root.children[c] + 8 + 36 * j;
      if ((at + 12) / 4096 != (at + 35) / 4096) across = leaf.keys[j];
    }
  }
  ASSERT_NE(across.id, 0);
  const std::string base = read_file(path_);
  for (platform::IoFaultHook hook : {kill_at_write, kill_inside_write}) {
    SCOPED_TRACE(hook == kill_at_write ? "killed before the write" : "killed inside it");
    reopen_with(base);
    KeyRecord key = hook == kill_at_write ? record(123) : across, values = key;
    values.end.seconds += 7;
    values.aux3 = 77;
    values.aux4 = 78;
    const int pid = start_child([&] {
      const int fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
      writes_seen = 0;
      failing_write = 1;
      platform::set_write_fault_hook(hook);
      XOL_CHILD_CHECK_EQ(xol_btree_update(fd, &key, &values), 0);
      if (kill_pending) ::raise(SIGKILL);
      return 0;
    });
    ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
    ASSERT_TRUE(btree::check_key_file(fd_).pending);
    KeyRecord expected = key;
    expected.start = values.start;
    expected.end = values.end;
    expected.aux3 = values.aux3;
    expected.aux4 = values.aux4;
    const Timestamp t{key.start.seconds + 1, 0};
    KeyRecord got;
    ASSERT_EQ(xol_btree_search(fd_, key.id, &t, &got), SEARCH_FOUND);
    EXPECT_TRUE(same_bytes(got, expected));
    ASSERT_EQ(vyr_lockf_read(fd_), 0);
    ASSERT_EQ(xol_btree_search_lock(fd_, key.id, &t, &got), SEARCH_FOUND);
    EXPECT_TRUE(same_bytes(got, expected));
    ASSERT_EQ(vyr_unlockf(fd_), 0);
    std::vector<KeyRecord> seen = checked_records();
    ASSERT_EQ(seen.size(), 300u);
    for (const KeyRecord& r : seen)
      EXPECT_TRUE(same_bytes(r, r.aux1 == key.aux1 ? expected : record(r.aux1))) << r.aux1;
    // The next change writes the record out first.
    KeyRecord other = record(7);
    ASSERT_EQ(xol_btree_update(fd_, &other, &other), 0);
    ASSERT_FALSE(btree::check_key_file(fd_).pending);
    ASSERT_EQ(xol_btree_search(fd_, key.id, &t, &got), SEARCH_FOUND);
    EXPECT_TRUE(same_bytes(got, expected));
    EXPECT_EQ(checked_records().size(), 300u);
  }
}

}  // namespace
}  // namespace xol::test
