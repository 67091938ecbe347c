// Time search, search with the last-record flag, and last search.
#include <unistd.h>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

class BtreeSearch : public KeyFileTest {
 protected:
  // Point 5: [100, 200], [300, 400], [500, open).  Point 7: [100, 200].
  // Point 6 has none.  With `filler`, thousands of other records around
  // them make the tree three levels deep.
  void fill(bool filler) {
    std::vector<KeyRecord> records = {make_record(5, 100, 200, 1), make_record(5, 300, 400, 2),
                                      make_record(5, 500, -1, 3), make_record(7, 100, 200, 4)};
    if (filler) {
      for (int i = 0; i < 20000; ++i) {
        std::int32_t id = i % 2 ? 4 : 8;
        records.push_back(make_record(id, i * 10, i * 10 + 5, 100 + i));
      }
    }
    for (const KeyRecord& r : records) ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
};

struct SearchCase {
  std::int32_t id, t;
  int plain, with_end;  // outcomes of xol_btree_search and xol_btree_search_end
  std::int32_t tag;     // aux1 of the answer, -1 for the empty result
};

const SearchCase kCases[] = {
    {5, 50, SEARCH_BEFORE, SEARCH_BEFORE, 1},  // before the first record
    {5, 100, SEARCH_FOUND, SEARCH_FOUND, 1},   // at a start
    {5, 200, SEARCH_FOUND, SEARCH_FOUND, 1},   // at an end
    {5, 250, SEARCH_AFTER, SEARCH_AFTER, 1},   // in a gap
    {5, 400, SEARCH_FOUND, SEARCH_FOUND, 2},
    {5, 450, SEARCH_AFTER, SEARCH_AFTER, 2},
    {5, 900000, SEARCH_FOUND, SEARCH_FOUND, 3},  // open record
    {7, 250, SEARCH_AFTER, SEARCH_AFTER_LAST, 4},
    {6, 150, SEARCH_NO_RECORD, SEARCH_NO_RECORD, -1},  // neighbours never answer
};

TEST_F(BtreeSearch, OutcomesInShallowAndDeepTrees) {
  for (bool filler : {false, true}) {
    reset();
    fill(filler);
    EXPECT_EQ(btree::check_key_file(fd_).levels, filler ? 3 : 1);
    for (const SearchCase& c : kCases) {
      SCOPED_TRACE(std::to_string(c.id) + " at " + std::to_string(c.t));
      Timestamp t{c.t, 0};
      KeyRecord plain, with_end;
      EXPECT_EQ(xol_btree_search(fd_, c.id, &t, &plain), c.plain);
      EXPECT_EQ(xol_btree_search_end(fd_, c.id, &t, &with_end), c.with_end);
      EXPECT_TRUE(same_bytes(plain, with_end));
      EXPECT_EQ(plain.aux1, c.tag);
      if (c.tag == -1) {
        KeyRecord empty{c.id, {-1, -1}, {-1, -1}, -1, 0, -1, -1};
        EXPECT_TRUE(same_bytes(plain, empty));
      }
    }
    KeyRecord r;
    EXPECT_EQ(xol_btree_last_search(fd_, 5, &r), SEARCH_FOUND);
    EXPECT_EQ(r.aux1, 3);  // the open record
    EXPECT_EQ(xol_btree_last_search(fd_, 7, &r), SEARCH_FOUND);
    EXPECT_EQ(r.aux1, 4);
    EXPECT_EQ(xol_btree_last_search(fd_, 6, &r), SEARCH_NO_RECORD);
    EXPECT_EQ(r.id, 6);
    EXPECT_EQ(r.start.seconds, -1);
  }
}

TEST_F(BtreeSearch, LastSearchWithAllClosedTakesTheLatestStart) {
  for (int i = 0; i < 3000; ++i) {
    KeyRecord r = make_record(9, (i * 7919) % 3000 * 10, (i * 7919) % 3000 * 10 + 5, i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  KeyRecord r;
  EXPECT_EQ(xol_btree_last_search_lock(fd_, 9, &r), SEARCH_FOUND);
  EXPECT_EQ(r.start.seconds, 29990);
}

TEST_F(BtreeSearch, EmptyTreeAnswersNoRecord) {
  Timestamp t{10, 0};
  KeyRecord r;
  EXPECT_EQ(xol_btree_search(fd_, 3, &t, &r), SEARCH_NO_RECORD);
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(xol_btree_search_end(fd_, 3, &t, &r), SEARCH_NO_RECORD);
  EXPECT_EQ(xol_btree_last_search(fd_, 3, &r), SEARCH_NO_RECORD);
}

TEST_F(BtreeSearch, FailuresLeaveTheResultUntouched) {
  fill(false);
  Timestamp t{150, 0};
  KeyRecord r = make_record(42, 42, 42, 42);
  const KeyRecord before = r;
  // No lock on a closed descriptor, and no root read from it.
  EXPECT_EQ(xol_btree_search(-1, 5, &t, &r), SEARCH_READ_FAILED);
  EXPECT_EQ(xol_btree_last_search(-1, 5, &r), SEARCH_READ_FAILED);
  EXPECT_EQ(xol_btree_search_end(-1, 5, &t, &r), SEARCH_READ_FAILED);
  EXPECT_TRUE(same_bytes(r, before));
  // A file cut inside the root node.
  ASSERT_EQ(::ftruncate(fd_, 1000), 0);
  EXPECT_EQ(xol_btree_search_lock(fd_, 5, &t, &r), SEARCH_READ_FAILED);
  EXPECT_TRUE(same_bytes(r, before));
}

TEST_F(BtreeSearch, RecursiveStepsWorkOnAHandedImage) {
  fill(true);
  KeyNode root = read_node_at(fd_, root_of(fd_));
  Timestamp t{250, 0};
  KeyRecord r{5, {-1, -1}, {-1, -1}, -1, 0, -1, -1};
  int flag = 0;
  EXPECT_EQ(xol_btree_find_key_end(fd_, &root, 7, &t, &r, &flag), SEARCH_AFTER_LAST);
  r = KeyRecord{5, {-1, -1}, {-1, -1}, -1, 0, -1, -1};
  EXPECT_EQ(xol_btree_find_key(fd_, &root, 5, &t, &r), SEARCH_AFTER);
  r = KeyRecord{5, {-1, -1}, {-1, -1}, -1, 0, -1, -1};
  EXPECT_EQ(xol_btree_last_find_key(fd_, &root, 5, &r), SEARCH_FOUND);
  EXPECT_EQ(r.aux1, 3);
}

}  // namespace
}  // namespace xol::test
