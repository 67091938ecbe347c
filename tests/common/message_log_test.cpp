/*
 * Checks the lines that xol_print_message() appends to message.log by reading the whole file back.
 * Covered are the layout and file mode, the cut of overlong lines, null arguments, and a log that
 * cannot be opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>

#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

class MessageLogTest : public HistorianTest {
 protected:
  std::string log() const { return read_file(data_file("message.log")); }
};

TEST_F(MessageLogTest, EachCallAppendsOneLine) {
  std::time_t before = std::time(nullptr);
  xol_print_message("arcutil", 42, "first text");
  xol_print_message("arcutil", -2506, "second text");
  std::int32_t now = static_cast<std::int32_t>(before);
  std::string date = vyr_date_to_str(&now);
  std::string text = log();
  // The number is right-aligned, so 42 and -2506 end in the same column. The anchors at both ends
  // also prove that the file holds these two lines and nothing else.
  std::regex line(R"(^(\d\d-[A-Z][a-z][a-z]-\d{4} \d\d:\d\d:\d\d) arcutil       42 first text\n)"
                  R"((\d\d-[A-Z][a-z][a-z]-\d{4} \d\d:\d\d:\d\d) arcutil    -2506 second text\n$)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
  // The full 20-character stamp compares greater than its own 12-character date prefix, hence GE
  // and not EQ.
  EXPECT_GE(parts[1].str(), date.substr(0, 12));  // same day, in practice
  struct stat st;
  ASSERT_EQ(::stat(data_file("message.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST_F(MessageLogTest, LongLinesAreCutAndStillEndTheLine) {
  xol_print_message("origin", 1, std::string(400, 'y').c_str());
  xol_print_message(nullptr, 2, nullptr);
  std::string text = log();
  std::size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(first_end, 254u);  // 255 characters including the newline
  std::string second = text.substr(first_end + 1);
  // A null origin prints as nothing, so its two separators join the number's padding: 9 spaces,
  // the 2, a space and the newline make 12.
  EXPECT_EQ(second.substr(second.size() - 12), "         2 \n");
}

TEST_F(MessageLogTest, UnwritableLogIsSilent) {
  ScopedEnv missing("TALX_REPOSITORY_DAT", (data_dir() + "/no/such/folder").c_str());
  testing::internal::CaptureStdout();
  xol_print_message("origin", 1, "text");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace xol::test
