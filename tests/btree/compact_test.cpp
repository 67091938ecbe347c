// The compacted tree: every record, in order, in nodes as full as the count
// allows, a file the operations go on using.
#include "btree/compact.h"

#include <random>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

class CompactTest : public KeyFileTest {};

std::vector<KeyRecord> numbered(int n) {
  std::vector<KeyRecord> records;
  records.reserve(static_cast<std::size_t>(n));
  for (int v = 0; v < n; ++v)
    records.push_back(make_record(v / 500, v % 500 * 10, v % 500 * 10 + 5, v));
  return records;
}

TEST_F(CompactTest, EveryCountGivesASoundFullTree) {
  // Counts around each level's capacity (127 in a leaf, 16383 in two levels);
  // the node counts are the fewest the fill rule allows.
  struct Case {
    int records;
    int levels;
    std::int64_t nodes;
  };
  const Case cases[] = {{0, 1, 1},   {1, 1, 1},       {127, 1, 1},     {128, 2, 3},
                        {255, 2, 3}, {16383, 2, 129}, {16384, 3, 132}, {100000, 3, 790}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    reset();
    ::ftruncate(fd_, 0);
    const std::vector<KeyRecord> records = numbered(c.records);
    std::int64_t last_progress = -1;
    ASSERT_TRUE(btree::build_key_file(fd_, records, [&](std::int64_t placed) {
      EXPECT_GE(placed, last_progress);
      last_progress = placed;
    }));
    EXPECT_EQ(last_progress, c.records);
    btree::KeyFileReport report = btree::check_key_file(fd_);
    ASSERT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(report.levels, c.levels);
    EXPECT_EQ(report.nodes, c.nodes);
    EXPECT_EQ(vyr_lseek64(fd_, 0, 0, 2), 4 + c.nodes * 5096);
    const std::vector<KeyRecord> back = checked_records();
    ASSERT_EQ(back.size(), records.size());
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_TRUE(same_bytes(back[i], records[i]));
  }
}

TEST_F(CompactTest, TheOperationsWorkOnTheNewFile) {
  ::ftruncate(fd_, 0);
  std::vector<KeyRecord> records = numbered(20000);
  ASSERT_TRUE(btree::build_key_file(fd_, records, {}));
  // Full nodes split at once: inserts and deletes all over the tree.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    KeyRecord r = records[rng() % records.size()];
    if (i % 2 == 0) {
      r.start.microseconds = 1 + i;  // a new key beside an existing one
      ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
    } else {
      ASSERT_EQ(xol_btree_delete(fd_, &records[static_cast<std::size_t>(i)]), 0);
    }
  }
  EXPECT_EQ(checked_records().size(), 20000u + 1500 - 1500);
  KeyRecord found{};
  EXPECT_EQ(xol_btree_search(fd_, records[19999].id, &records[19999].start, &found), SEARCH_FOUND);
}

TEST_F(CompactTest, RecordsOutOfOrderAreRefused) {
  std::vector<KeyRecord> records = numbered(3);
  std::swap(records[0], records[2]);
  EXPECT_FALSE(btree::build_key_file(fd_, records, {}));
}

}  // namespace
}  // namespace xol::test
