// Tick conversion and bucket choice on their own; the steps that use them
// are exercised through real locks elsewhere.
#include "lockmetrics/tick_math.h"

#include <gtest/gtest.h>

namespace xol::lockmetrics {
namespace {

TEST(TickMath, TruncatesTowardZeroWithoutOverflow) {
  constexpr std::int64_t ns = 1000000000;
  struct Case {
    std::int64_t ticks, frequency, micros;
  } cases[] = {
      {0, ns, 0},
      {999, ns, 0},
      {1000, ns, 1},
      {1999, ns, 1},
      {-1999, ns, -1},
      {-999, ns, 0},
      {10 * ns + 5000, ns, 10000005},
      // Near 2^62 ticks: the naive ticks x 1000000 would overflow.
      {std::int64_t{1} << 62, ns, 4611686018427387},
      {INT64_MAX, ns, 9223372036854775},
      {INT64_MIN, ns, -9223372036854775},
      {3579545 + 1, 3579545, 1000000},
      {(std::int64_t{1} << 62) + 1, std::int64_t{1} << 62, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ticks_to_micros(c.ticks, c.frequency), c.micros) << c.ticks << "/" << c.frequency;
  }
}

TEST(TickMath, MicrosBackToTicks) {
  EXPECT_EQ(micros_to_ticks(13000000, 1000000000), 13000000000);
  EXPECT_EQ(micros_to_ticks(std::int64_t{1} << 52, 1000000000), (std::int64_t{1} << 52) * 1000);
  EXPECT_EQ(micros_to_ticks(1, 3579545), 3);
  EXPECT_EQ(micros_to_ticks(-1, 3579545), -3);
}

TEST(BucketChoice, FirstMaximumAtLeastTheTime) {
  const BucketBound bounds[4] = {{0, 10}, {11, 100}, {101, 1000}, {1001, 10000}};
  struct Case {
    std::int64_t micros;
    int bucket;
  } cases[] = {{5, 0},     {10, 0},        {11, 1},
               {1000, 2},  {50000, 3},     {-7, 0},
               {10000, 3}, {INT64_MAX, 3}, {std::int64_t{1} << 40, 3}};
  for (const Case& c : cases) EXPECT_EQ(choose_bucket(bounds, c.micros), c.bucket) << c.micros;

  // The maximums are compared as signed numbers; minimums play no part.
  const BucketBound odd[4] = {{500, -5}, {0, 3}, {0, 2}, {0, 1}};
  EXPECT_EQ(choose_bucket(odd, -6), 0);
  EXPECT_EQ(choose_bucket(odd, 0), 1);
  EXPECT_EQ(choose_bucket(odd, 4), 3);
}

}  // namespace
}  // namespace xol::lockmetrics
