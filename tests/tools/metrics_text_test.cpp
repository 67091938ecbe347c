// Numbers and durations as the report and the page's axes write them:
// plain, with a unit, never with an exponent (which the page's left axis
// once showed as "1.08e+03", cut at its edge).
#include <gtest/gtest.h>

#include <string>

#include "tools/metrics/metrics_report.h"

namespace xoltool {
namespace {

TEST(MetricsText, NumbersAndDurationsArePlain) {
  const struct {
    double value;
    const char* number;
    const char* duration;  // of `value` microseconds
  } cases[] = {
      {0, "0", "0 us"},
      {1e-9, "0", "0 us"},
      {0.00001234, "0.000012", "0.000012 us"},
      {0.02, "0.02", "0.02 us"},
      {2.5, "2.5", "2.5 us"},
      {850, "850", "850 us"},
      {1080, "1080", "1.08 ms"},
      {2.5e6, "2500000", "2.5 s"},
      {1.23e9, "1230000000", "20.5 min"},
      {3.6e14, "360000000000000", "100000 h"},
      {-3, "-3", "-3 us"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_number(c.value), c.number) << c.value;
    EXPECT_EQ(duration_text(c.value), c.duration) << c.value;
  }
}

}  // namespace
}  // namespace xoltool
