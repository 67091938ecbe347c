// Searches through the locking forms that take no lock: answers beside a
// writer in another process are never wrong, a node torn under a walk is
// never trusted, a writer killed while it held the change counter odd costs
// nothing but speed, and a journal of another version is refused.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <random>
#include <vector>

#include "btree/journal_format.h"
#include "btree/optimistic_search.h"
#include "platform/file_io.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

std::uint64_t change_count_of(const std::string& key_path) {
  std::uint64_t value = ~0ull;
  const int fd = ::open((key_path + btree::kJournalSuffix).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, &value, sizeof value, offsetof(btree::JournalHeader, change_count)),
            static_cast<long>(sizeof value));
  ::close(fd);
  return value;
}

// ---- searching processes beside a writer ----------------------------------

constexpr int kPoints = 24;
constexpr int kPreload = 300;      // records per point before the writer starts
constexpr int kMaxRecords = 4000;  // record numbers per point
constexpr int kWriterOps = 40000;
constexpr int kSearchers = 3;

// Record k of point p: [10k, 10k + 5]; aux1 = k, aux4 = the update's number.
KeyRecord point_record(int p, int k, int version = 0) {
  KeyRecord r = make_record(p, 10 * k, 10 * k + 5, k);
  r.aux4 = version;
  return r;
}

// What the writer tells the searchers, in memory shared across fork: for
// each point, records [low, high) exist; "begun" values are stored before a
// change is asked for, "done" values once it returned.
struct Published {
  std::atomic<int> low_begun[kPoints], low_done[kPoints];
  std::atomic<int> high_begun[kPoints], high_done[kPoints];
  std::atomic<int> version_begun[kPoints][kMaxRecords], version_done[kPoints][kMaxRecords];
  std::atomic<bool> writing;
};

int run_writer(const std::string& path, Published* pub) {
  const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  XOL_CHILD_CHECK(fd >= 0);
  std::mt19937 rng(7);
  int low[kPoints], high[kPoints];
  for (int p = 0; p < kPoints; ++p) low[p] = 0, high[p] = kPreload;
  for (int op = 1; op <= kWriterOps; ++op) {
    const int p = static_cast<int>(rng() % kPoints);
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0 && high[p] < kMaxRecords) {
      pub->high_begun[p].store(high[p] + 1);
      KeyRecord r = point_record(p, high[p]);
      XOL_CHILD_CHECK_EQ(xol_btree_insert(fd, &r), 0);
      pub->high_done[p].store(++high[p]);
    } else if (kind == 1 && high[p] - low[p] > 2) {
      pub->low_begun[p].store(low[p] + 1);
      KeyRecord r = point_record(p, low[p]);
      XOL_CHILD_CHECK_EQ(xol_btree_delete(fd, &r), 0);
      pub->low_done[p].store(++low[p]);
    } else {
      const int k = low[p] + static_cast<int>(rng() % static_cast<unsigned>(high[p] - low[p]));
      pub->version_begun[p][k].store(op);
      KeyRecord key = point_record(p, k), values = point_record(p, k, op);
      XOL_CHILD_CHECK_EQ(xol_btree_update(fd, &key, &values), 0);
      pub->version_done[p][k].store(op);
    }
  }
  vyr_closef(fd);
  return 0;
}

// Searches until the writer is done; every answer must agree with what the
// writer had acknowledged before the search and begun by its end.
int run_searcher(const std::string& path, const Published* pub, int n, long* searches) {
  const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  XOL_CHILD_CHECK(fd >= 0);
  std::mt19937 rng(100 + n);
  long count = 0;
  while (pub->writing.load()) {
    const int p = static_cast<int>(rng() % kPoints);
    const int high0 = pub->high_done[p].load(), low0 = pub->low_done[p].load();
    KeyRecord got{};
    if (rng() % 2 == 0) {
      // A record that existed when the search began and was not yet being
      // deleted when it ended must be found, with an acknowledged version.
      const int k = static_cast<int>(rng() % static_cast<unsigned>(high0 + 1));
      const int version0 = k < kMaxRecords ? pub->version_done[p][k].load() : 0;
      const Timestamp t{10 * k + 2, 0};
      const int outcome = xol_btree_search(fd, p, &t, &got);
      const int low1 = pub->low_begun[p].load(), high1 = pub->high_begun[p].load();
      const int version1 = k < kMaxRecords ? pub->version_begun[p][k].load() : 0;
      XOL_CHILD_CHECK(outcome != SEARCH_READ_FAILED);
      const bool present = k >= low1 && k < high0;
      XOL_CHILD_CHECK(!present || (outcome == SEARCH_FOUND && got.id == p && got.aux1 == k &&
                                   got.aux4 >= version0 && got.aux4 <= version1))
          << "point " << p << " record " << k << ": outcome " << outcome << ", id " << got.id
          << ", aux1 " << got.aux1 << ", version " << got.aux4 << " not in " << version0 << ".."
          << version1;
      const bool absent = k < low0 || k >= high1;
      XOL_CHILD_CHECK(!absent || outcome != SEARCH_FOUND) << "point " << p << " record " << k;
    } else {
      // The newest acknowledged insert is seen, and nothing not yet begun.
      const int outcome = xol_btree_last_search(fd, p, &got);
      const int high1 = pub->high_begun[p].load();
      XOL_CHILD_CHECK(outcome == SEARCH_FOUND && got.id == p && got.aux1 >= high0 - 1 &&
                      got.aux1 < high1)
          << "point " << p << ": outcome " << outcome << ", id " << got.id << ", aux1 " << got.aux1
          << " not in " << high0 - 1 << ".." << high1 - 1;
    }
    ++count;
  }
  *searches = count;
  vyr_closef(fd);
  return 0;
}

class LockFreeSearch : public KeyFileTest {};

TEST_F(LockFreeSearch, SearchingProcessesBesideAWriterSeeOnlyAcknowledgedStates) {
  for (int p = 0; p < kPoints; ++p)
    for (int k = 0; k < kPreload; ++k) {
      KeyRecord r = point_record(p, k);
      ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
    }
  auto* pub = static_cast<Published*>(::mmap(nullptr, sizeof(Published), PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pub, MAP_FAILED);
  for (int p = 0; p < kPoints; ++p) {
    pub->high_begun[p] = pub->high_done[p] = kPreload;
    pub->low_begun[p] = pub->low_done[p] = 0;
  }
  pub->writing = true;
  auto* counts =
      static_cast<long*>(::mmap(nullptr, sizeof(long) * kSearchers, PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::vector<int> searchers;
  searchers.reserve(kSearchers);
  for (int n = 0; n < kSearchers; ++n)
    searchers.push_back(start_child([&, n] { return run_searcher(path_, pub, n, &counts[n]); }));
  const int writer = start_child([&] { return run_writer(path_, pub); });
  EXPECT_EQ(wait_child(writer), 0);
  pub->writing = false;
  for (int pid : searchers) EXPECT_EQ(wait_child(pid), 0);
  for (int n = 0; n < kSearchers; ++n) EXPECT_GT(counts[n], 1000) << "searcher " << n;
  EXPECT_EQ(change_count_of(path_) % 2, 0u);
  checked_records();
  ::munmap(counts, sizeof(long) * kSearchers);
  ::munmap(pub, sizeof(Published));
}

// ---- a node torn under a walk ------------------------------------------------

struct Tear {
  int fd = -1;           // a descriptor of the key file's own
  std::int64_t at = -1;  // the node to tear
  std::vector<unsigned char> original, replacement;
  std::size_t bytes = 0;  // how much of the replacement lands in the node
  bool as_writer = true;  // holds the change counter odd while it tears
  std::uint64_t* counter = nullptr;
  int walks = 0;  // walks that entered the node
  bool torn = false;
};
Tear tear;

// At the chosen node, the first walk finds the node rewritten up to
// tear.bytes (a writer caught in the middle of its write, holding the
// counter odd); when that walk has its answer the writer puts the original
// back and ends its hold.
void tear_node(std::int64_t offset) {
  if (offset == tear.at && tear.walks++ == 0) {
    tear.torn = true;
    if (tear.as_writer) __atomic_fetch_add(tear.counter, 1, __ATOMIC_SEQ_CST);
    for (std::size_t i = 0; i < tear.bytes; ++i)
      ASSERT_EQ(::pwrite(tear.fd, &tear.replacement[i], 1, tear.at + static_cast<std::int64_t>(i)),
                1);
  } else if (offset == -1 && tear.torn) {
    tear.torn = false;
    ASSERT_EQ(::pwrite(tear.fd, tear.original.data(), tear.original.size(), tear.at),
              static_cast<long>(tear.original.size()));
    if (tear.as_writer) __atomic_fetch_add(tear.counter, 1, __ATOMIC_SEQ_CST);
  }
}

TEST_F(LockFreeSearch, ANodeTornUnderTheWalkIsNeverTrusted) {
  // Three levels, so the torn node may be the root, an inner node or a leaf.
  const int keys = use_shape(
      node(1, {node(2, {leaf(70), leaf(70), leaf(70)}), node(2, {leaf(70), leaf(70), leaf(70)})}));
  KeyRecord missing = make_record(999, 0, 1);
  ASSERT_NE(xol_btree_update(fd_, &missing, &missing), 0);  // makes the journal, changes nothing
  const int jfd = ::open((path_ + btree::kJournalSuffix).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(jfd, 0);
  void* journal = ::mmap(nullptr, btree::kJournalSize, PROT_READ | PROT_WRITE, MAP_SHARED, jfd, 0);
  ASSERT_NE(journal, MAP_FAILED);
  tear.counter = &static_cast<btree::JournalHeader*>(journal)->change_count;
  tear.fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);

  // The nodes on the path to the key to find, and what a writer might be
  // putting there: another node's bytes, or bytes of no node at all.
  const int target = keys / 2 + 7;
  const KeyRecord want = shape_key(target);
  std::vector<NodeRef> path{root_of(fd_)};
  for (;;) {
    KeyNode n = read_node_at(fd_, path.back());
    if (n.is_leaf) break;
    int i = 0;
    while (i < n.key_count && btree::key_less(n.keys[i], want)) ++i;
    path.push_back(n.children[i]);
  }
  ASSERT_EQ(path.size(), 3u);
  const KeyNode other_leaf = read_node_at(fd_, read_node_at(fd_, path[1]).children[0]);
  std::mt19937 rng(3);
  std::vector<unsigned char> noise(sizeof(KeyNode));
  for (auto& b : noise) b = static_cast<unsigned char>(rng());

  const std::string file_before = read_file(path_);
  btree::set_walk_hook(tear_node);
  for (bool as_writer : {true, false}) {
    for (NodeRef ref : path) {
      for (int kind = 0; kind < 3; ++kind) {
        KeyNode original = read_node_at(fd_, ref), replacement = original;
        if (kind == 0) {
          replacement = other_leaf;  // another node's image (its self_ref too)
        } else if (kind == 1) {
          std::memcpy(&replacement, noise.data(), sizeof replacement);
        } else {
          replacement.self_ref = ref;  // sound header, children in a loop
          for (NodeRef& c : replacement.children) c = ref;
          replacement.key_count = 127;
        }
        const auto* o = reinterpret_cast<const unsigned char*>(&original);
        const auto* r = reinterpret_cast<const unsigned char*>(&replacement);
        tear.original.assign(o, o + sizeof original);
        tear.replacement.assign(r, r + sizeof replacement);
        tear.at = btree::node_offset(ref);
        tear.as_writer = as_writer;
        for (std::size_t bytes : {std::size_t{1}, std::size_t{8}, std::size_t{100},
                                  std::size_t{2500}, std::size_t{4580}, sizeof(KeyNode)}) {
          tear.bytes = bytes;
          tear.walks = 0;
          KeyRecord got{};
          const Timestamp t{want.start.seconds + 1, 0};
          const int outcome = xol_btree_search(fd_, want.id, &t, &got);
          ASSERT_FALSE(tear.torn);
          if (as_writer) {
            // The walk over the torn node was thrown away and tried again.
            EXPECT_GE(tear.walks, 2);
            EXPECT_EQ(outcome, SEARCH_FOUND) << "node " << ref << " kind " << kind;
            EXPECT_TRUE(same_bytes(got, want)) << "node " << ref << " kind " << kind;
          } else {
            // Without the counter the checks alone keep the walk sound: some
            // answer, never a crash or a loop.
            EXPECT_TRUE(outcome >= SEARCH_NO_RECORD && outcome <= SEARCH_AFTER) << outcome;
          }
        }
      }
    }
  }
  btree::set_walk_hook(nullptr);
  EXPECT_EQ(change_count_of(path_) % 2, 0u);
  EXPECT_EQ(read_file(path_), file_before);
  vyr_closef(tear.fd);
  ::munmap(journal, btree::kJournalSize);
  ::close(jfd);
}

// ---- a writer killed while it held the counter odd ---------------------------

std::atomic<int> writes_until_kill{0};
long kill_at_write(int, std::size_t count, std::int64_t) {
  if (--writes_until_kill == 0) ::raise(SIGKILL);
  return static_cast<long>(count);
}

TEST_F(LockFreeSearch, AWriterKilledWithTheCounterOddCostsNoAnswer) {
  for (int k = 0; k < 400; ++k) {
    KeyRecord r = point_record(k % 4, k);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  struct Case {
    const char* name;
    bool mid_change;  // killed inside its write: the journal stays committed
  };
  for (const Case& c : {Case{"after its change, before its unlock", false},
                        Case{"in the middle of writing its change", true}}) {
    SCOPED_TRACE(c.name);
    const KeyRecord added = point_record(9, 100 + (c.mid_change ? 1 : 0));
    const int pid = start_child([&] {
      const int fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
      XOL_CHILD_CHECK_EQ(vyr_lockf_write(fd), 0);
      if (c.mid_change) {
        writes_until_kill = 1;
        platform::set_write_fault_hook(kill_at_write);
      }
      KeyRecord r = added;
      XOL_CHILD_CHECK_EQ(xol_btree_insert_lock(fd, &r), 0);
      ::raise(SIGKILL);
      return 4;
    });
    ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
    EXPECT_EQ(change_count_of(path_) % 2, 1u);

    // Searches answer through the lock, the new record included.
    for (int round = 0; round < 3; ++round) {
      KeyRecord got{};
      const Timestamp t{added.start.seconds, 0};
      ASSERT_EQ(xol_btree_search(fd_, added.id, &t, &got), SEARCH_FOUND);
      EXPECT_TRUE(same_bytes(got, added));
      ASSERT_EQ(xol_btree_last_search(fd_, 3, &got), SEARCH_FOUND);
      EXPECT_EQ(got.aux1, 399);
    }
    // A search holding the read lock evens it when nothing is committed; a
    // committed change waits for the next writer, whose redo evens it.
    EXPECT_EQ(change_count_of(path_) % 2, c.mid_change ? 1u : 0u);
    KeyRecord next = point_record(9, 200 + (c.mid_change ? 1 : 0));
    ASSERT_EQ(xol_btree_insert(fd_, &next), 0);
    EXPECT_EQ(change_count_of(path_) % 2, 0u);
  }
  EXPECT_EQ(checked_records().size(), 404u);
}

// ---- a journal removed under a searching process ------------------------------

TEST_F(LockFreeSearch, ASearchLetsGoOfARemovedJournalSoon) {
  KeyRecord first = point_record(1, 1);
  ASSERT_EQ(xol_btree_insert(fd_, &first), 0);
  KeyRecord got{};
  const Timestamp t1{first.start.seconds, 0};
  ASSERT_EQ(xol_btree_search(fd_, 1, &t1, &got), SEARCH_FOUND);
  // Against the journal's refusals, it is removed while this process runs;
  // another writer makes a new one and is killed after committing its change.
  // Changes look for the journal's name at most every 50 ms, searches too.
  ASSERT_EQ(::unlink((path_ + btree::kJournalSuffix).c_str()), 0);
  ::usleep(60000);
  const KeyRecord second = point_record(1, 2);
  const int pid = start_child([&] {
    const int fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
    writes_until_kill = 1;
    platform::set_write_fault_hook(kill_at_write);
    KeyRecord r = second;
    xol_btree_insert(fd, &r);
    return 2;
  });
  ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
  ::usleep(60000);
  // The change the new journal holds is seen, not the file under the old one.
  const Timestamp t2{second.start.seconds, 0};
  ASSERT_EQ(xol_btree_search(fd_, 1, &t2, &got), SEARCH_FOUND);
  EXPECT_TRUE(same_bytes(got, second));
}

// ---- a forked child and its parent's hold -------------------------------------

TEST_F(LockFreeSearch, AForkedChildNeverEndsItsParentsHold) {
  KeyRecord r = point_record(1, 1);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  ASSERT_EQ(vyr_lockf_write(fd_), 0);
  ASSERT_EQ(xol_btree_update_lock(fd_, &r, &r), 0);
  ASSERT_EQ(change_count_of(path_) % 2, 1u);
  // The child's unlock and close of the inherited descriptor end no hold of
  // the parent's.
  const int child = start_child([&] {
    XOL_CHILD_CHECK_EQ(vyr_unlockf(fd_), 0);
    XOL_CHILD_CHECK_EQ(change_count_of(path_) % 2, 1u);
    vyr_closef(fd_);
    XOL_CHILD_CHECK_EQ(change_count_of(path_) % 2, 1u);
    return 0;
  });
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(change_count_of(path_) % 2, 1u);
  ASSERT_EQ(vyr_unlockf(fd_), 0);
  EXPECT_EQ(change_count_of(path_) % 2, 0u);
}

// ---- a journal of another version --------------------------------------------

// An idle journal of an earlier version holds nothing to complete: the next
// change makes a new one.  A committed one, or one of a later version, is
// refused by changes and searches and left alone.
TEST_F(LockFreeSearch, AJournalOfAnotherVersionIsRemadeOnlyWhenIdle) {
  struct Case {
    std::uint32_t version;
    std::uint32_t state;
    bool remade;
  };
  for (const Case c : {Case{1, btree::kJournalIdle, true}, Case{2, btree::kJournalIdle, true},
                       Case{2, btree::kJournalCommitted, false},
                       Case{btree::kJournalVersion + 1, btree::kJournalIdle, false}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " state " + std::to_string(c.state));
    KeyRecord r = point_record(1, 1);
    xol_btree_delete(fd_, &r);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
    vyr_closef(fd_);  // the table lets go of the journal
    const std::string journal = path_ + btree::kJournalSuffix;
    const int jfd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(jfd, 0);
    ASSERT_EQ(::pwrite(jfd, &c.version, 4, offsetof(btree::JournalHeader, version)), 4);
    ASSERT_EQ(::pwrite(jfd, &c.state, 4, offsetof(btree::JournalHeader, state)), 4);
    ::close(jfd);
    const std::string before = read_file(journal), keys_before = read_file(path_);
    fd_ = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);

    KeyRecord got{};
    const Timestamp t{12, 0};
    KeyRecord other = point_record(1, 2);
    if (c.remade) {
      ASSERT_EQ(xol_btree_insert(fd_, &other), 0);
      EXPECT_EQ(xol_btree_delete(fd_, &other), 0);
      EXPECT_EQ(xol_btree_last_search(fd_, 1, &got), SEARCH_FOUND);
      EXPECT_NE(read_file(journal), before);
      continue;
    }
    EXPECT_NE(xol_btree_insert(fd_, &other), 0);
    EXPECT_NE(xol_btree_delete(fd_, &r), 0);
    // Searches refuse it too: a change it holds could not be read.
    EXPECT_EQ(xol_btree_search(fd_, 1, &t, &got), SEARCH_READ_FAILED);
    EXPECT_EQ(xol_btree_last_search(fd_, 1, &got), SEARCH_READ_FAILED);
    EXPECT_EQ(read_file(journal), before);
    EXPECT_EQ(read_file(path_), keys_before);
    vyr_closef(fd_);
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    fd_ = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
  }
}

}  // namespace
}  // namespace xol::test
