// The bulk load's pieces: the bottom-up tree builder at the counts where a
// level fills, the external sort's runs, the merge with a key file's
// records, and a loaded tree that answers every search as one built by
// inserts.
#include "btree/bulk_load.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "btree/sorted_runs.h"
#include "btree/tree_builder.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

class BulkLoadTest : public KeyFileTest {
 protected:
  // A new empty file beside the key file, for the tree a load writes.
  int new_file(const std::string& name) {
    const int fd = vyr_openf(dir_.file(name).c_str(), VYR_O_RDWR | VYR_O_CREAT | VYR_O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    opened_.push_back(fd);
    return fd;
  }
  ~BulkLoadTest() override {
    for (int fd : opened_) vyr_closef(fd);
  }
  std::vector<int> opened_;
};

// The fewest nodes a tree of n records can have: leaves of 127 with one
// record between two of them, then levels of 128 children.
std::int64_t fewest_nodes(std::int64_t n) {
  if (n <= 127) return 1;
  std::int64_t level = (n + 1 + 127) / 128, nodes = level;
  while (level > 1) {
    level = (level + 127) / 128;
    nodes += level;
  }
  return nodes;
}

TEST_F(BulkLoadTest, EveryCountGivesASoundTreeOfTheFewestNodes) {
  // Around a leaf, two leaves, the 64 a level holds back, a full second
  // level and a third.
  const int counts[] = {0,   1,    126,   127,   128,   129,   190,   191,   192,
                        193, 254,  255,   256,   319,   320,   321,   383,   384,
                        385, 8191, 16383, 16384, 16447, 16448, 16449, 24575, 40000};
  for (int n : counts) {
    SCOPED_TRACE(n);
    reset();
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    std::vector<KeyRecord> records;
    records.reserve(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v)
      records.push_back(make_record(v / 300, v % 300 * 10, v % 300 * 10 + 5, v));
    std::int64_t progress = -1;
    btree::TreeBuilder builder(fd_, [&](std::int64_t placed) {
      EXPECT_GE(placed, progress);
      progress = placed;
    });
    for (const KeyRecord& r : records) ASSERT_TRUE(builder.add(r));
    ASSERT_TRUE(builder.finish());
    EXPECT_EQ(progress, n);
    std::vector<KeyRecord> back;
    btree::KeyFileReport report = btree::check_key_file(fd_, &back);
    ASSERT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(report.nodes, fewest_nodes(n));
    EXPECT_EQ(vyr_lseek64(fd_, 0, 0, 2), builder.file_size());
    EXPECT_EQ(builder.file_size(), 4 + report.nodes * 5096);
    ASSERT_EQ(back.size(), records.size());
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_TRUE(same_bytes(back[i], records[i]));
  }
}

TEST_F(BulkLoadTest, TheBuilderTakesEqualKeysAndRefusesRecordsOutOfOrder) {
  btree::TreeBuilder builder(fd_);
  EXPECT_TRUE(builder.add(make_record(1, 10, 20, 1)));
  EXPECT_TRUE(builder.add(make_record(1, 10, 30, 2)));  // an equal key follows
  EXPECT_FALSE(builder.add(make_record(1, 5, 30, 3)));
  EXPECT_FALSE(builder.add(make_record(2, 5, 30, 4)));  // refused once it refused
  EXPECT_FALSE(builder.finish());
}

// The sort hands records back in key order, equal keys in the order they
// came, whether it kept them in memory or merged runs from its scratch
// file, and again after a rewind.  The scratch file has no name.
TEST_F(BulkLoadTest, SortedRunsMergeInKeyOrderKeepingTheInputOrderOfEqualKeys) {
  std::mt19937 random(7);
  std::vector<btree::LineRecord> given;
  for (std::uint64_t line = 1; line <= 30000; ++line) {
    const KeyRecord r = make_record(
        static_cast<std::int32_t>(random() % 40) - 20, static_cast<std::int32_t>(random() % 500),
        -1, static_cast<std::int32_t>(line), static_cast<std::int32_t>(random() % 3));
    given.push_back({r, line});
  }
  std::vector<btree::LineRecord> expected = given;
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return btree::key_less(a.record, b.record);
  });
  for (std::size_t memory : {std::size_t{64} << 20, std::size_t{4096} * 48}) {
    SCOPED_TRACE(memory);
    btree::SortedRuns runs(dir_.path(), memory);
    for (const auto& g : given) ASSERT_TRUE(runs.add(g.record, g.line));
    ASSERT_TRUE(runs.finish_input());
    EXPECT_EQ(runs.runs() > 1, memory < (std::size_t{1} << 20));
    for (int pass = 0; pass < 2; ++pass) {
      btree::LineRecord got{};
      for (const auto& e : expected) {
        ASSERT_TRUE(runs.next(&got));
        ASSERT_EQ(got.line, e.line);
        ASSERT_TRUE(same_bytes(got.record, e.record));
      }
      EXPECT_FALSE(runs.next(&got));
      EXPECT_FALSE(runs.failed());
      ASSERT_TRUE(runs.rewind());
    }
    std::size_t names = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names += e.path().filename().string().rfind("keys.dat", 0) != 0;
    EXPECT_EQ(names, 0u);
  }
}

// Merged with a key file's records: the stored record of a key comes first
// and stays, a later input record of the same key goes to `repeated`,
// unless repeats are kept; stored repeats are all kept.
TEST_F(BulkLoadTest, TheMergeKeepsTheFirstRecordOfEachKey) {
  for (const KeyRecord& r : {make_record(5, 100, 110, 1), make_record(5, 200, 210, 2),
                             make_record(5, 200, 220, 3), make_record(9, 50, 60, 4)})
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  struct Case {
    bool keep_repeats;
    std::vector<int> tags;                // the aux1 of the records written, in key order
    std::vector<std::uint64_t> repeated;  // lines handed to `repeated`
  };
  const Case cases[] = {{false, {10, 1, 2, 3, 12, 4}, {2, 4, 5}},
                        {true, {10, 1, 11, 2, 3, 14, 12, 13, 4}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_repeats);
    btree::SortedRuns input(dir_.path(), 1 << 20);
    // Line 1 a new key, 2 a stored one, 3 new, 4 the same as line 3, 5 a
    // key stored twice.
    ASSERT_TRUE(input.add(make_record(1, 5, 6, 10), 1));
    ASSERT_TRUE(input.add(make_record(5, 100, 120, 11), 2));
    ASSERT_TRUE(input.add(make_record(7, 1, 2, 12), 3));
    ASSERT_TRUE(input.add(make_record(7, 1, 3, 13), 4));
    ASSERT_TRUE(input.add(make_record(5, 200, 230, 14), 5));
    ASSERT_TRUE(input.finish_input());
    std::vector<std::uint64_t> repeated;
    const int out = new_file("new" + std::to_string(c.keep_repeats));
    const btree::BulkLoadResult result = btree::write_loaded_tree(
        out, fd_, input, c.keep_repeats,
        [&](const btree::LineRecord& r) { repeated.push_back(r.line); }, {});
    ASSERT_EQ(result.fault, btree::BulkLoadResult::Fault::kNone);
    EXPECT_EQ(result.stored, 4);
    EXPECT_EQ(result.loaded, static_cast<std::int64_t>(c.tags.size()) - 4);
    std::sort(repeated.begin(), repeated.end());
    EXPECT_EQ(repeated, c.repeated);
    std::vector<KeyRecord> back;
    ASSERT_TRUE(btree::check_key_file(out, &back).ok);
    std::vector<int> tags;
    tags.reserve(back.size());
    for (const KeyRecord& r : back) tags.push_back(r.aux1);
    EXPECT_EQ(tags, c.tags);
  }
}

// A tree loaded in bulk, merged with a few stored records, answers every
// time search, end search and last-record search exactly as the tree the
// same records build one insert at a time, at times before, on, inside,
// between and after records and for points that have none.
TEST_F(BulkLoadTest, ALoadedTreeAnswersEverySearchAsInsertsDo) {
  std::mt19937 random(11);
  // A point's records follow each other without overlap, with gaps, its
  // last one at times open, as a historian writes them.  (Where records of
  // a point overlap, a search answers with the covering record it meets
  // first on its way down, which depends on the tree's shape.)
  std::vector<KeyRecord> records;
  for (int id = -3; id < 60; ++id) {
    std::int32_t t = static_cast<std::int32_t>(random() % 1000);
    const bool open_last = random() % 2 == 0;
    for (int k = static_cast<int>(random() % 400); k > 0; --k) {
      const std::int32_t length = static_cast<std::int32_t>(random() % 30);
      const bool open = open_last && k == 1;
      records.push_back(make_record(id, t, open ? -1 : t + length, k,
                                    static_cast<std::int32_t>(random() % 1000000)));
      t += length + static_cast<std::int32_t>(random() % 40) + 1;
    }
  }
  std::shuffle(records.begin(), records.end(), random);
  const std::string by_inserts = dir_.file("inserts.dat");
  const int inserted = create_empty_key_file(by_inserts);
  opened_.push_back(inserted);
  for (const KeyRecord& r : records) ASSERT_EQ(xol_btree_insert(inserted, &r), 0);
  // The first 200 are stored in the file the load rebuilds, the rest loaded
  // through runs of a few thousand records.
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(xol_btree_insert(fd_, &records[i]), 0);
  btree::SortedRuns input(dir_.path(), 4096 * sizeof(btree::LineRecord));
  for (std::size_t i = 200; i < records.size(); ++i) ASSERT_TRUE(input.add(records[i], i));
  ASSERT_TRUE(input.finish_input());
  ASSERT_GT(input.runs(), 3u);
  const int loaded = new_file("loaded.dat");
  const btree::BulkLoadResult result = btree::write_loaded_tree(loaded, fd_, input, false, {}, {});
  ASSERT_EQ(result.fault, btree::BulkLoadResult::Fault::kNone);
  ASSERT_EQ(result.loaded + result.stored, static_cast<std::int64_t>(records.size()));
  btree::KeyFileReport report = btree::check_key_file(loaded);
  ASSERT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(report.records, static_cast<std::int64_t>(records.size()));

  int probes = 0;
  for (int id = -5; id < 62; ++id) {
    KeyRecord a{}, b{};
    ASSERT_EQ(xol_btree_last_search(loaded, id, &a), xol_btree_last_search(inserted, id, &b));
    ASSERT_TRUE(same_bytes(a, b)) << id;
    for (int k = 0; k < 300; ++k, ++probes) {
      const Timestamp t{static_cast<std::int32_t>(random() % 20000) - 10, 0};
      const int outcome = xol_btree_search(loaded, id, &t, &a);
      ASSERT_EQ(outcome, xol_btree_search(inserted, id, &t, &b)) << id << " " << t.seconds;
      ASSERT_TRUE(same_bytes(a, b)) << id << " " << t.seconds;
      ASSERT_EQ(xol_btree_search_end(loaded, id, &t, &a),
                xol_btree_search_end(inserted, id, &t, &b));
      ASSERT_TRUE(same_bytes(a, b)) << id << " " << t.seconds;
    }
  }
  EXPECT_EQ(probes, 67 * 300);
}

TEST_F(BulkLoadTest, EmptyIsTheRootLeafWithNoKeys) {
  EXPECT_EQ(btree::key_file_is_empty(fd_), 1);
  const KeyRecord r = make_record(1, 2, 3);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  EXPECT_EQ(btree::key_file_is_empty(fd_), 0);
  ASSERT_EQ(xol_btree_delete(fd_, &r), 0);
  EXPECT_EQ(btree::key_file_is_empty(fd_), 1);
  NodeRef nowhere = 1 << 20;
  ASSERT_EQ(::pwrite(fd_, &nowhere, 4, 0), 4);
  EXPECT_EQ(btree::key_file_is_empty(fd_), -1);
}

}  // namespace
}  // namespace xol::test
