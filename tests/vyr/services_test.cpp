/*
 * Checks three small services: the shared disk's path taken from XOL_SHARED_DISK, a sleep that a
 * hook can replace, and timestamps with their comparisons. The hook outlives the call that sets
 * it, so the nap test takes it out again before it measures a real sleep.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sleep.h"
#include "tests/support/test_support.h"
#include "vyr.h"

namespace xol::test {
namespace {

TEST(SharedDiskTest, FromTheSetting) {
  char root[1024];
  char buffer[1024];
  // Starts nonzero, so the 0 expected after a success must have been written by the call.
  std::int32_t status = -7;
  {
    ScopedEnv disk("XOL_SHARED_DISK", nullptr);
    EXPECT_NE(TALXGetSharedDisk(root, &status, buffer, 0), 0);
    EXPECT_NE(status, 0);
  }
  {
    ScopedEnv disk("XOL_SHARED_DISK", "");
    EXPECT_NE(TALXGetSharedDisk(root, &status, buffer, 0), 0);
  }
  {
    ScopedEnv disk("XOL_SHARED_DISK", "/cluster/disk");
    EXPECT_EQ(TALXGetSharedDisk(root, &status, buffer, 0), 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(root, "/cluster/disk");
  }
  {
    // A path longer than the 1024-byte buffer is cut to 1023 characters and a NUL, and the call
    // still reports success.
    std::string long_root(2000, 'r');
    ScopedEnv disk("XOL_SHARED_DISK", long_root.c_str());
    EXPECT_EQ(TALXGetSharedDisk(root, &status, buffer, 0), 0);
    EXPECT_EQ(std::string(root), std::string(1023, 'r'));
  }
}

// The hook is a plain function without state of its own, so it records into this vector, which the
// test clears first.
std::vector<std::int64_t> naps;
void record_nap(std::int64_t microseconds) { naps.push_back(microseconds); }

TEST(NapTest, TestsCanReplaceTheSleep) {
  naps.clear();
  platform::set_sleep_hook(record_nap);
  for (int i = 0; i < 600; ++i) vyr_nap(1000000);  // ten minutes, at once
  platform::set_sleep_hook(nullptr);
  EXPECT_EQ(naps.size(), 600u);
  EXPECT_EQ(naps.front(), 1000000);
  Timestamp before, after;
  vyr_get_time(&before);
  vyr_nap(20000);  // the real sleep again
  vyr_get_time(&after);
  // The microsecond difference may be negative: from 10 s 990000 to 11 s 10000 is 1000000 - 980000
  // = 20000. Widening the seconds first does the product in 64 bits.
  std::int64_t slept = (std::int64_t{after.seconds} - before.seconds) * 1000000 +
                       (after.microseconds - before.microseconds);
  EXPECT_GE(slept, 20000);
  EXPECT_EQ(naps.size(), 600u);
}

TEST(TimeTest, ComparisonsOrderSecondsThenMicroseconds) {
  const Timestamp a{10, 5}, b{10, 6}, c{11, 0}, none{-1, 0};
  const struct {
    Timestamp x, y;
    int eq, lt, le, gt, ge;
  } cases[] = {
      {a, a, 1, 0, 1, 0, 1}, {a, b, 0, 1, 1, 0, 0},    {b, a, 0, 0, 0, 1, 1},
      {b, c, 0, 1, 1, 0, 0}, {none, a, 0, 1, 1, 0, 0},
  };
  for (const auto& t : cases) {
    // Both sides are reduced to true or false, so a comparison may return any nonzero value for
    // true.
    EXPECT_EQ(vyr_time_eq(&t.x, &t.y) != 0, t.eq != 0);
    EXPECT_EQ(vyr_time_lt(&t.x, &t.y) != 0, t.lt != 0);
    EXPECT_EQ(vyr_time_le(&t.x, &t.y) != 0, t.le != 0);
    EXPECT_EQ(vyr_time_gt(&t.x, &t.y) != 0, t.gt != 0);
    EXPECT_EQ(vyr_time_ge(&t.x, &t.y) != 0, t.ge != 0);
  }
  Timestamp now;
  vyr_get_time(&now);
  EXPECT_GT(now.seconds, 1600000000);
  EXPECT_GE(now.microseconds, 0);
  EXPECT_LT(now.microseconds, 1000000);
}

}  // namespace
}  // namespace xol::test
