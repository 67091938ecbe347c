/*
 * Checks the message catalogue by writing a message.txt, loading it, and comparing both what the
 * load prints and what later lookups return. load() writes the file and goes on to load_current(),
 * which loads whatever the environment points at, so a test can also try a missing file or the
 * project's own. The catalogue is shared program state: a load replaces what the one before left,
 * and several tests load a good table first to see that nothing of it survives.
 */
#include "common/message_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

class MessageCatalogueTest : public HistorianTest {
 protected:
  // Writes message.txt and loads it; returns what the load printed.
  std::string load(const std::string& text) {
    write_file(text_dir() + "/message.txt", text);
    return load_current();
  }
  // Separate from load() for tests that must not write a file first. An empty result means that
  // the load had no complaint.
  std::string load_current() {
    testing::internal::CaptureStdout();
    xol_load_messages();
    return testing::internal::GetCapturedStdout();
  }
};

// A # line and blank lines are skipped, the first number is the count, and pairs of code and text
// follow. A line may end in \r\n, but lookups give the text back with a plain \n.
TEST_F(MessageCatalogueTest, LookupFindsEachCodeOfADescendingTable) {
  EXPECT_EQ(load("# comment\n3\n\n-1\nfirst\n-2\nsecond\r\n-103\nno repository\n"), "");
  EXPECT_STREQ(xol_get_message(-1), "first\n");
  EXPECT_STREQ(xol_get_message(-2), "second\n");
  EXPECT_STREQ(xol_get_message(-103), "no repository\n");
  EXPECT_STREQ(xol_get_message(-5), "Message Code NOT Found:  -5\n");
  EXPECT_STREQ(xol_get_message(2147483647), "Message Code NOT Found:  2147483647\n");
  EXPECT_STREQ(xol_get_message(-2147483647 - 1), "Message Code NOT Found:  -2147483648\n");
}

TEST_F(MessageCatalogueTest, BadCountsLoadNothing) {
  for (const char* count : {"0", "128", "abc", "-3", "99999999999999999999"}) {
    SCOPED_TRACE(count);
    // A good table goes in first on each pass, so a count of 0 afterwards shows that the refused
    // load emptied the catalogue.
    ASSERT_EQ(load("1\n-1\nfirst\n"), "");
    EXPECT_EQ(load(std::string(count) + "\n-1\nfirst\n"), "Incorrect number of Error Messages\n");
    EXPECT_EQ(message_count(), 0);
    EXPECT_STREQ(xol_get_message(-1), "Message Code NOT Found:  -1\n");
  }
  EXPECT_EQ(load(""), "Incorrect number of Error Messages\n");
}

// The smaller of the announced count and the complete pairs decides what is kept: 3 announced with
// 2 pairs keeps 2 and complains, 2 announced with 3 pairs keeps 2 silently.
TEST_F(MessageCatalogueTest, CountAndPairsThatDisagree) {
  const struct {
    const char* name;
    const char* text;
    const char* output;
    int count;
  } cases[] = {
      {"fewer pairs than announced", "3\n-1\nfirst\n-2\nsecond\n",
       "Number messages does not match lines in file\n", 2},
      {"code without its text", "2\n-1\nfirst\n-2\n",
       "Number messages does not match lines in file\n", 1},
      {"more pairs than announced", "2\n-1\nfirst\n-2\nsecond\n-3\nthird\n", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bigger table first, so that stale slots would show.
    ASSERT_EQ(load("4\n-1\nold1\n-2\nold2\n-3\nold3\n-4\nold4\n"), "");
    EXPECT_EQ(load(c.text), c.output);
    EXPECT_EQ(message_count(), c.count);
    EXPECT_STREQ(xol_get_message(-1), "first\n");
    if (c.count > 1) {
      EXPECT_STREQ(xol_get_message(-2), "second\n");
    }
    EXPECT_STREQ(xol_get_message(-3), "Message Code NOT Found:  -3\n");
    EXPECT_STREQ(xol_get_message(-4), "Message Code NOT Found:  -4\n");
  }
}

TEST_F(MessageCatalogueTest, MissingFileEmptiesTheCatalogue) {
  ASSERT_EQ(load("1\n-1\nfirst\n"), "");
  ScopedEnv elsewhere("xol", (data_dir() + "/nothing").c_str());
  EXPECT_EQ(load_current(), "Unable to open " + data_dir() + "/nothing/text/message.txt\n");
  EXPECT_STREQ(xol_get_message(-1), "Message Code NOT Found:  -1\n");
}

TEST_F(MessageCatalogueTest, LongTextsAreCutAtTheField) {
  std::string long_text(300, 'x');
  // The 221 characters beyond the cut must be dropped, not read as the next code, or -2 would not
  // be found.
  EXPECT_EQ(load("2\n-1\n" + long_text + "\n-2\n%s%n%s\n"), "");
  EXPECT_EQ(std::string(xol_get_message(-1)), std::string(79, 'x') + "\n");
  EXPECT_STREQ(xol_get_message(-2), "%s%n%s\n");  // texts are never used as templates here
}

TEST_F(MessageCatalogueTest, ShippedCatalogueCoversEveryCode) {
  ASSERT_EQ(load_current(), "");  // the project's message.txt
  // These 10 codes and the 44 from -2500 down to -2543 make 54, so a message added to the shipped
  // file must be added here too.
  std::vector<int> codes = {-102, -103, -1072, -1073, -1074, -1075, -2007, -2008, -2106, -2108};
  for (int code = -2500; code >= -2543; --code) codes.push_back(code);
  ASSERT_EQ(message_count(), static_cast<int>(codes.size()));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(message_entries()[i].code, codes[i]);  // listed in lookup order
    std::string text = xol_get_message(codes[i]);
    EXPECT_EQ(text.find("NOT Found"), std::string::npos);
    std::size_t percent = text.find('%');
    // Only these two texts take a value. If the % were missing, substr() would throw on npos and
    // fail the test.
    if (codes[i] == -2008) {
      EXPECT_EQ(text.substr(percent, 2), "%s");
    } else if (codes[i] == -2007) {
      EXPECT_EQ(text.substr(percent, 2), "%d");
    } else {
      EXPECT_EQ(percent, std::string::npos);
    }
    if (percent != std::string::npos) {
      EXPECT_EQ(text.find('%', percent + 1), std::string::npos);
    }
  }
}

TEST_F(MessageCatalogueTest, TextFilesArePrintedWhole) {
  // The lengths sit around a chunk of 255 bytes; the last is 1000 + 6 + 600 = 1606, six chunks and
  // 76 bytes. Its NUL and % bytes would expose output that stops at a terminator or treats the
  // file as a template.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"exactly one chunk", std::string(255, 'a')},
      {"one chunk and a byte", std::string(255, 'b') + "c"},
      {"several chunks with binary bytes",
       std::string(1000, '\0') + "%s%n\r\n" + std::string(600, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(text_dir() + "/usage.txt", c.bytes);
    testing::internal::CaptureStdout();
    xol_output_message("usage.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.bytes);
  }
  testing::internal::CaptureStdout();
  xol_output_message("absent.txt");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING:  Text file does not exist:  " + text_dir() + "/absent.txt\n");
}

}  // namespace
}  // namespace xol::test
