// Verifying list links: sound lists, damaged ones, cycles and stray links.
#include <gtest/gtest.h>

#include <cstdint>

#include "pointshare/share_image.h"
#include "tests/pointshare/share_fixture.h"

namespace {

using xol::test::BufferShare;
namespace ps = xol::pointshare;

TEST(ListChecks, SoundAndEmptyListsPass) {
  BufferShare s(2, 6);
  EXPECT_EQ(ps::check_free_list(s.share()), 0);
  EXPECT_EQ(ps::check_all_working_lists(s.share(), 1), 0);
  int32_t index;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(s.add(i % 2, 1 + i % 4, &index), 0);
  EXPECT_EQ(ps::check_free_list(s.share()), 0) << "no entry free";
  for (int32_t set = 0; set < 2; ++set) {
    EXPECT_EQ(ps::check_all_working_lists(s.share(), set), 0);
    for (int32_t type = 1; type <= 4; ++type) {
      EXPECT_EQ(ps::check_working_list(s.share(), set, type), 0);
    }
  }
  ASSERT_EQ(s.remove(0, 2), 0);
  ASSERT_EQ(s.remove(1, 1), 0);
  EXPECT_EQ(ps::check_free_list(s.share()), 0);
  EXPECT_EQ(ps::check_all_working_lists(s.share(), 0), 0);
}

TEST(ListChecks, ArgumentsOutsideTheSetsAndTypes) {
  BufferShare s(2, 3);
  EXPECT_EQ(ps::check_working_list(s.share(), 2, 1), -2533);
  EXPECT_EQ(ps::check_working_list(s.share(), -1, 9), -2533);
  EXPECT_EQ(ps::check_working_list(s.share(), 0, 0), -2536);
  EXPECT_EQ(ps::check_working_list(s.share(), 0, 5), -2536);
  EXPECT_EQ(ps::check_all_working_lists(s.share(), 2), -2533);
}

// Damaged lists of entries 0 -> 1 -> 2 (on the free list, or as the type-2
// working list of set 0), each damage with the code it must give.
TEST(ListChecks, DamagedLinksAreReported) {
  using Damage = void (*)(BufferShare&);
  struct Case {
    const char* what;
    Damage damage;
    StatusCode free_list, working_list;
  } cases[] = {
      {"forward 2 steps, backward 1", [](BufferShare& s) { s.entry(2).prev = 0; }, -2540, -2540},
      {"backward walk ends on another entry", [](BufferShare& s) { s.entry(1).prev = -1; }, -2539,
       -2539},
      {"cycle of next links", [](BufferShare& s) { s.entry(2).next = 0; }, -2539, -2539},
      {"self loop", [](BufferShare& s) { s.entry(0).next = 0; }, -2539, -2539},
      {"cycle of prev links",
       [](BufferShare& s) {
         s.entry(0).prev = 2;  // the far end leads back forever
       },
       -2539, -2539},
      {"next names no entry", [](BufferShare& s) { s.entry(1).next = 3; }, -2537, -2537},
      {"prev names no entry", [](BufferShare& s) { s.entry(2).prev = -7; }, -2537, -2537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferShare free_list(1, 3);
    c.damage(free_list);
    EXPECT_EQ(ps::check_free_list(free_list.share()), c.free_list);

    BufferShare working(1, 3);
    working.header().free_head = -1;
    working.link_list(0, 2, {0, 1, 2});
    c.damage(working);
    EXPECT_EQ(ps::check_working_list(working.share(), 0, 2), c.working_list);
    EXPECT_EQ(ps::check_all_working_lists(working.share(), 0), c.working_list);
  }
}

TEST(ListChecks, HeadsTailsAndTheOrderOfTheSet) {
  BufferShare s(1, 6);
  s.header().free_head = -1;
  s.link_list(0, 1, {0, 1});
  s.link_list(0, 3, {2, 3});
  s.link_list(0, 4, {4, 5});
  // The backward walk from the tail finds what the forward walk cannot.
  s.tail(0, 4) = 4;
  EXPECT_EQ(ps::check_working_list(s.share(), 0, 4), -2539);
  s.tail(0, 4) = 5;
  s.head(0, 3) = 40;    // a head that names no entry
  s.entry(1).prev = 1;  // and a type-1 self loop backward
  EXPECT_EQ(ps::check_working_list(s.share(), 0, 1), -2539);
  EXPECT_EQ(ps::check_working_list(s.share(), 0, 3), -2537);
  // Types go 4, 3, 2, 1: the type-3 damage is the one reported.
  EXPECT_EQ(ps::check_all_working_lists(s.share(), 0), -2537);
  s.head(0, 3) = 2;
  EXPECT_EQ(ps::check_all_working_lists(s.share(), 0), -2539);
  // A free head naming no entry.
  s.header().free_head = 6;
  EXPECT_EQ(ps::check_free_list(s.share()), -2537);
}

}  // namespace
