// Adding to and removing from working lists, the free-space tests, and what a
// damaged share gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pointshare/share_image.h"
#include "tests/pointshare/share_fixture.h"

namespace {

using xol::test::BufferShare;

// A fresh share of 2 sets and 3 entries takes 52 bytes of header, 2 * 32 of sets and 3 * 40 of
// entries, which makes the 236 bytes expected here. The entries start out as one free list that
// runs 0, 1, 2.
TEST(PointShareLayout, FreshShareIsChainedInIndexOrder) {
  BufferShare s(2, 3);
  EXPECT_EQ(s.bytes(), 236u);
  EXPECT_EQ(s.header().segment_size, 236);
  EXPECT_EQ(s.header().format, 45);
  EXPECT_EQ(s.header().set_count, 2);
  EXPECT_EQ(s.header().entry_count, 3);
  EXPECT_EQ(s.header().changed_flag, 0);
  EXPECT_EQ(s.header().free_head, 0);
  for (int32_t w : s.header().reserved) EXPECT_EQ(w, 0);
  std::vector<int32_t> words = s.words();
  // The 52-byte header fills words 0 to 12, so the two sets are words 13 to 28; -1 in each of them
  // means that the lists start empty.
  for (int i = 13; i < 13 + 16; ++i) EXPECT_EQ(words[i], -1) << "set word " << i - 13;
  // -1 ends the chain in both directions: entry 2 has no next and entry 0 has no prev.
  const int32_t next[] = {1, 2, -1}, prev[] = {-1, 0, 1};
  for (int32_t i = 0; i < 3; ++i) {
    const PointShareEntry& e = s.entry(i);
    EXPECT_EQ(std::vector<int32_t>(e.data, e.data + 7),
              (std::vector<int32_t>{0, 0, 0, 0, 0, 0, -1}));
    EXPECT_EQ(e.list_type, 0);
    EXPECT_EQ(e.next, next[i]);
    EXPECT_EQ(e.prev, prev[i]);
  }
  // With a single entry both ends of the chain are the same entry, so both links are -1.
  BufferShare single(1, 1);
  EXPECT_EQ(single.entry(0).next, -1);
  EXPECT_EQ(single.entry(0).prev, -1);
}

// The links of every entry and list end after each step of one sequence.
TEST(WorkingLists, AddAndRemoveLeaveExactLinks) {
  // Each step works on the share the previous one left, so the rows depend on their order. An add
  // takes the entry at free_head and appends it at the list's tail; a remove pushes its entry onto
  // the front of the free list, so the entry freed last is used next. After the third step
  // free_head is 0 and entry 0 points on to 2; the fourth step therefore takes entry 0 again and
  // links it behind entry 1.
  BufferShare s(1, 3);
  struct Step {
    const char* op;  // "add" (type 2) or "remove"
    int32_t entry;   // the entry used or removed
    int32_t free_head, head, tail;
    // Indexed by entry. Free entries are checked as well: their type is 0 and their links belong
    // to the free list.
    int32_t next[3], prev[3], type[3];
  } steps[] = {
      {"add", 0, 1, 0, 0, {-1, 2, -1}, {-1, -1, 1}, {2, 0, 0}},
      {"add", 1, 2, 0, 1, {1, -1, -1}, {-1, 0, -1}, {2, 2, 0}},
      {"remove", 0, 0, 1, 1, {2, -1, -1}, {-1, -1, 0}, {0, 2, 0}},
      {"add", 0, 2, 1, 0, {-1, 0, -1}, {1, -1, -1}, {2, 2, 0}},
      {"add", 2, -1, 1, 2, {2, 0, -1}, {1, -1, 0}, {2, 2, 2}},
      {"remove", 0, 0, 1, 2, {-1, 2, -1}, {-1, -1, 1}, {0, 2, 2}},  // from the middle
      {"remove", 2, 2, 1, 1, {-1, -1, 0}, {2, -1, -1}, {0, 2, 0}},  // the tail
      {"remove", 1, 1, -1, -1, {-1, 2, 0}, {2, -1, 1}, {0, 0, 0}},  // the only one
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.op << " " << step.entry);
    if (std::string(step.op) == "add") {
      // -5 is neither an entry nor the end mark -1, so an add that left the index unset would
      // show.
      int32_t index = -5;
      ASSERT_EQ(s.add(0, 2, &index, 41), 0);
      EXPECT_EQ(index, step.entry);
      EXPECT_EQ(s.entry(index).data[0], 41);
    } else {
      ASSERT_EQ(s.remove(0, step.entry), 0);
      const PointShareEntry& e = s.entry(step.entry);
      EXPECT_EQ(e.data[0], 0);
      EXPECT_EQ(std::vector<int32_t>(e.data + 1, e.data + 7),
                (std::vector<int32_t>{2, 3, 4, 5, 6, 7}))
          << "data words 2 to 7 are kept";
    }
    EXPECT_EQ(s.header().free_head, step.free_head);
    EXPECT_EQ(s.head(0, 2), step.head);
    EXPECT_EQ(s.tail(0, 2), step.tail);
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s.entry(i).next, step.next[i]) << "entry " << i;
      EXPECT_EQ(s.entry(i).prev, step.prev[i]) << "entry " << i;
      EXPECT_EQ(s.entry(i).list_type, step.type[i]) << "entry " << i;
    }
    // The four lists of a set draw on the same entries, so work on type 2 must not leak into the
    // heads of the others.
    for (int32_t type : {1, 3, 4}) EXPECT_EQ(s.head(0, type), -1);
  }
}

// One free list serves all sets and types, so the four adds get entries 0, 1, 2 and 3 in turn, and
// each becomes the head and the tail of a list of its own.
TEST(WorkingLists, EachTypeUsesItsOwnSlotOfTheSet) {
  BufferShare s(2, 8);
  int32_t index;
  for (int32_t type = 1; type <= 4; ++type) ASSERT_EQ(s.add(1, type, &index), 0);
  // Set 1 is read straight from the bytes, past the 52-byte header, so the field order of
  // WorkingListSet is tested without going through the head and tail accessors.
  const WorkingListSet& set1 =
      reinterpret_cast<const WorkingListSet*>(static_cast<uint8_t*>(s.base()) + 52)[1];
  EXPECT_EQ(set1.head_1, 0);
  EXPECT_EQ(set1.head_2, 1);
  EXPECT_EQ(set1.head_3, 2);
  EXPECT_EQ(set1.head_4, 3);
  EXPECT_EQ(set1.tail_4, 3);
  EXPECT_EQ(s.head(0, 1), -1) << "set 0 untouched";
}

// Every refusal changes no byte of the share; add also puts -1 in the index.
TEST(WorkingLists, RefusalsInTheirOrderChangeNothing) {
  using Prepare = void (*)(BufferShare&);
  struct Case {
    const char* what;
    Prepare prepare;
    bool add;
    // The last field is a list type for an add and an entry index for a remove.
    int32_t set, type_or_entry;
    StatusCode expected;
  } cases[] = {
      {"add with no free entry before a bad type",
       [](BufferShare& s) { s.header().free_head = -1; }, true, 0, 5, -2535},
      {"add with list type 5", nullptr, true, 0, 5, -2536},
      {"add with list type 0", nullptr, true, 0, 0, -2536},
      {"add to a set past the sets", nullptr, true, 2, 1, -2533},
      {"add to a negative set", nullptr, true, -1, 1, -2533},
      {"remove from a set past the sets before a bad entry", nullptr, false, 2, 9, -2533},
      {"remove an entry past the table", nullptr, false, 0, 4, -2537},
      {"remove a negative entry", nullptr, false, 0, -1, -2537},
      {"remove a free entry", nullptr, false, 0, 3, -2536},
      {"remove from an empty list", [](BufferShare& s) { s.entry(3).list_type = 4; }, false, 0, 3,
       -2538},
      {"remove under a set whose one-entry list holds another",
       [](BufferShare& s) {
         // Entry 0 ends up with type 2 but linked in set 1, while the type 2 list of set 0 is
         // entry 1 alone. Removing entry 0 under set 0 therefore has a valid index and type, and
         // is refused only because that list holds a different entry.
         int32_t i;
         s.add(1, 2, &i);  // entry 0 in set 1
         s.add(0, 2, &i);  // entry 1 in set 0
       },
       false, 0, 0, -2537},
  };
  // Where two things are wrong at once, the expected code pins which check comes first: the lack
  // of a free entry before the list type, and the set before the entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferShare s(2, 4);
    if (c.prepare) c.prepare(s);
    // Taken after prepare, so that a difference can come only from the refused call.
    std::vector<int32_t> before = s.words();
    if (c.add) {
      int32_t index = 99;
      EXPECT_EQ(s.add(c.set, c.type_or_entry, &index), c.expected);
      EXPECT_EQ(index, 99) << "the exported entry sets -1; the core leaves it";
    } else {
      EXPECT_EQ(s.remove(c.set, c.type_or_entry), c.expected);
    }
    EXPECT_EQ(s.words(), before);
  }
}

// Links that name no entry: the operation that meets one fails with -2537
// before it changes anything.
TEST(WorkingLists, DamagedLinksAreRefusedUntouched) {
  using Damage = void (*)(BufferShare&);
  struct Case {
    const char* what;
    Damage damage;
    bool add;
    int32_t entry;  // for remove
  } cases[] = {
      {"free head past the table", [](BufferShare& s) { s.header().free_head = 7; }, true, 0},
      {"free head below -1", [](BufferShare& s) { s.header().free_head = -2; }, true, 0},
      {"next of the first free entry", [](BufferShare& s) { s.entry(3).next = 1000; }, true, 0},
      {"tail of the list added to", [](BufferShare& s) { s.tail(0, 1) = 50; }, true, 0},
      {"tail -1 under a head", [](BufferShare& s) { s.tail(0, 1) = -1; }, true, 0},
      {"next of the removed head", [](BufferShare& s) { s.entry(0).next = 4; }, false, 0},
      {"prev of the removed tail", [](BufferShare& s) { s.entry(2).prev = -9; }, false, 2},
      {"prev of a middle entry", [](BufferShare& s) { s.entry(1).prev = -1; }, false, 1},
      {"next of a middle entry", [](BufferShare& s) { s.entry(1).next = 12345; }, false, 1},
      {"free head when removing", [](BufferShare& s) { s.header().free_head = 4; }, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With four entries the valid links are 0 to 3, and 4 is the first index past the table. -1 is
    // a proper end mark, yet it is damage as the prev of entry 1, which is not the head of its
    // list, and as the tail of a list that has a head.
    BufferShare s(1, 4);
    int32_t index;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.add(0, 1, &index), 0);  // list 0, 1, 2; 3 free
    c.damage(s);
    std::vector<int32_t> before = s.words();
    EXPECT_EQ(c.add ? s.add(0, 1, &index) : s.remove(0, c.entry), -2537);
    EXPECT_EQ(s.words(), before);
  }
}

// bind derives the size needed from the header's counts and compares it with the bytes it is
// given. 2 sets and 4 entries need 52 + 64 + 160 = 276 and are refused; 3 and 2 need 52 + 96 + 80
// = 228 and pass, so spare bytes are allowed. The largest counts must not wrap round to a small
// size.
TEST(WorkingLists, HeaderCountsBeyondTheBytesAreRefused) {
  BufferShare s(2, 3);
  xol::pointshare::ShareImage bound;
  struct Case {
    int32_t sets, entries;
    StatusCode expected;
  } cases[] = {{2, 3, 0},
               {2, 4, -2503},
               {3, 3, -2503},
               {3, 2, 0},
               {-1, 3, -2503},
               {2, -1, -2503},
               {0x7FFFFFFF, 0x7FFFFFFF, -2503},
               {0, 0, 0}};
  for (const Case& c : cases) {
    s.header().set_count = c.sets;
    s.header().entry_count = c.entries;
    EXPECT_EQ(xol::pointshare::ShareImage::bind(s.base(), 236, &bound), c.expected)
        << c.sets << " " << c.entries;
  }
  // The last case left both counts at 0, for which 52 bytes would do; 51 cannot hold even the
  // header.
  EXPECT_EQ(xol::pointshare::ShareImage::bind(s.base(), 51, &bound), -2503);
  EXPECT_EQ(xol::pointshare::ShareImage::bind(nullptr, 236, &bound), -2503);
}

TEST(FreeSpace, SpaceLeftAndEnoughEntries) {
  BufferShare s(1, 3);
  int32_t index;
  EXPECT_EQ(xol::pointshare::is_space_left(s.share()), 0);
  EXPECT_EQ(xol::pointshare::is_enough_entries(s.share(), 3), 0);
  ASSERT_EQ(s.add(0, 3, &index), 0);
  struct Case {
    int32_t needed;
    StatusCode expected;
  } two_free[] = {{3, -2535}, {2, 0}, {1, 0}, {0, 0}, {-4, 0}};
  // A need of zero or less is met, whatever is free.
  for (const Case& c : two_free) {
    EXPECT_EQ(xol::pointshare::is_enough_entries(s.share(), c.needed), c.expected) << c.needed;
  }
  ASSERT_EQ(s.add(0, 3, &index), 0);
  ASSERT_EQ(s.add(0, 3, &index), 0);
  EXPECT_EQ(xol::pointshare::is_space_left(s.share()), -2535);
  EXPECT_EQ(xol::pointshare::is_enough_entries(s.share(), 0), 0);
  EXPECT_EQ(xol::pointshare::is_enough_entries(s.share(), 1), -2535);
  EXPECT_EQ(s.add(0, 3, &index), -2535);
  // The count goes by list_type, not by the free list's links.
  s.entry(1).list_type = 0;
  EXPECT_EQ(xol::pointshare::is_enough_entries(s.share(), 1), 0);
  // All three entries were taken, so free_head is still -1 and this test goes on refusing,
  // although one entry now counts as free.
  EXPECT_EQ(xol::pointshare::is_space_left(s.share()), -2535);
}

}  // namespace
