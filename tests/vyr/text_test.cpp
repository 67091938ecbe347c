/*
 * Checks how configuration lines are read and how a seconds value is printed as local time.
 * data_lines writes the content to a temporary file, reads it through vyr_config_get until that
 * reports the end, and returns the lines for comparison.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "vyr.h"

namespace xol::test {
namespace {

std::vector<std::string> data_lines(const std::string& content) {
  TempDir dir;
  write_file(dir.file("lines.txt"), content);
  FILE* file = std::fopen(dir.file("lines.txt").c_str(), "r");
  std::vector<std::string> lines;
  char line[256];
  while (vyr_config_get(file, line) == 0) lines.push_back(line);
  EXPECT_EQ(line[0], '\0');
  EXPECT_NE(vyr_config_get(file, line), 0);  // stays at the end
  std::fclose(file);
  return lines;
}

TEST(ConfigLineTest, SkipsBlankAndCommentLines) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string content;
    Lines lines;
  } cases[] = {
      {"empty file", "", {}},
      {"comments and blanks", "# a comment\n\n   \n\t\r\n#\nvalue\n", {"value"}},
      {"carriage returns are dropped", "1\r\n-2\r\n", {"1", "-2"}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"leading blanks are data", "  x\n", {"  x"}},
      {"a hash inside a line is data", "a # b\n", {"a # b"}},
      {"indented hash is data", " #x\n", {" #x"}},
      {"long line cut, rest skipped",
       std::string(300, 'L') + "\nnext\n",
       {std::string(255, 'L'), "next"}},
      {"NUL bytes", std::string("a\0b\nc\n", 6), {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_lines(c.content), c.lines);
  }
  char line[256];
  EXPECT_NE(vyr_config_get(nullptr, line), 0);
}

TEST(DateTextTest, LocalTimeOfTheSecondsWord) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // -1 is the second before the epoch, so the word is signed; the last row is its largest value.
  const struct {
    std::int32_t seconds;
    const char* text;
  } cases[] = {
      {0, "01-Jan-1970 00:00:00"},
      {-1, "31-Dec-1969 23:59:59"},
      {1700000000, "14-Nov-2023 22:13:20"},
      {2147483647, "19-Jan-2038 03:14:07"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vyr_date_to_str(&c.seconds), c.text);
  {
    ScopedEnv other("TZ", "EST5");
    ::tzset();
    // EST5 is five hours behind UTC, so second 0 falls on the evening before.
    std::int32_t zero = 0;
    EXPECT_STREQ(vyr_date_to_str(&zero), "31-Dec-1969 19:00:00");
  }
  ::tzset();
}

}  // namespace
}  // namespace xol::test
