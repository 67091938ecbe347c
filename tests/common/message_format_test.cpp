/*
 * Checks how a value gets into a catalogue text. A text with exactly one conversion that fits the
 * value's type is formatted with it; other texts stay as they are and get the value added after a
 * space.
 */
#include "common/message_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace xol {
namespace {

TEST(MessageFormatTest, TextsTakeTheirValueOnlyWhenTheyAskForExactlyIt) {
  // An added value goes before the final newline, or at the very end if there is none. Width and
  // precision are honoured: %3d puts 7 in three columns, and %-8.3s gives PLA and five spaces.
  const struct {
    const char* text;
    std::string with_name;    // filled with the text "PLANT"
    std::string with_number;  // filled with 7
  } cases[] = {
      {"Repository %s does not exist\n", "Repository PLANT does not exist\n",
       "Repository %s does not exist 7\n"},
      {"File set %d does not exist\n", "File set %d does not exist PLANT\n",
       "File set 7 does not exist\n"},
      {"File set %3d\n", "File set %3d PLANT\n", "File set   7\n"},
      {"Name %-8.3s|\n", "Name PLA     |\n", "Name %-8.3s| 7\n"},
      {"100%% of %s\n", "100% of PLANT\n", "100%% of %s 7\n"},
      {"no value\n", "no value PLANT\n", "no value 7\n"},
      {"%s and %s\n", "%s and %s PLANT\n", "%s and %s 7\n"},
      {"%n\n", "%n PLANT\n", "%n 7\n"},
      {"%s%n\n", "%s%n PLANT\n", "%s%n 7\n"},
      {"%*d\n", "%*d PLANT\n", "%*d 7\n"},
      {"%ld\n", "%ld PLANT\n", "%ld 7\n"},
      {"%999999999d\n", "%999999999d PLANT\n", "%999999999d 7\n"},
      {"trailing %", "trailing % PLANT", "trailing % 7"},
      {"", " PLANT", " 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_catalogue_text(c.text, "PLANT"), c.with_name);
    EXPECT_EQ(format_catalogue_text(c.text, std::int32_t{7}), c.with_number);
  }
  // Null text and null name both count as empty, which leaves just the separating space.
  EXPECT_EQ(format_catalogue_text(nullptr, nullptr), " ");
}

TEST(MessageFormatTest, PrintsToStandardOutput) {
  testing::internal::CaptureStdout();
  print_catalogue_text("Repository %s does not exist\n", "X");
  print_catalogue_text("%n%n\n", std::int32_t{-1});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Repository X does not exist\n%n%n -1\n");
}

}  // namespace
}  // namespace xol
