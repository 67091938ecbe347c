/*
 * Drives vyr_getopt over whole argument vectors and checks the letters it returns, the values it
 * leaves in optarg and the complaints it prints to stderr. A helper turns one complete scan into a
 * list of strings, so that a test states its expectation as text. Scan position and opterr outlive
 * a call, so each test sets opterr before its first scan and puts it back to 1 at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyr.h"

namespace {

// Runs vyr_getopt over args; each result as "<letter>" or "<letter>=<optarg>".
std::vector<std::string> parse(std::vector<std::string> args, const char* optstring,
                               int* stopped_at = nullptr) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the by-value copy of the arguments, so args must not change size until
  // the scan has ended.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> seen;
  int c;
  int argc = static_cast<int>(args.size());
  while ((c = vyr_getopt(argc, argv.data(), optstring)) != -1) {
    std::string item(1, static_cast<char>(c));
    // Relies on optarg being null for a flag and for "?" or ":"; a value left over from an earlier
    // option would turn the expected "?" into "?=...".
    if (optarg) item += "=" + std::string(optarg);
    seen.push_back(item);
    // A scan that does not reach -1 stops after 21 items and fails the comparison instead of
    // hanging the test.
    if (seen.size() > 20) break;
  }
  if (stopped_at) *stopped_at = argc;
  return seen;
}

using Seen = std::vector<std::string>;

TEST(GetoptTest, OptionsAndTheirValues) {
  opterr = 0;
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* optstring;
    Seen seen;
  } cases[] = {
      {"separate values", {"u", "-r", "KHORUS", "-a", "3"}, "a:d:r:s:w:", {"r=KHORUS", "a=3"}},
      {"attached values", {"u", "-rKHORUS", "-a3"}, "a:d:r:s:w:", {"r=KHORUS", "a=3"}},
      {"cluster of flags", {"u", "-xy", "-z"}, "xyz", {"x", "y", "z"}},
      {"flag then value in one cluster", {"u", "-xaV"}, "xa:", {"x", "a=V"}},
      {"unknown option", {"u", "-q", "-r", "R"}, "r:", {"?", "r=R"}},
      {"missing value", {"u", "-r"}, "r:", {"?"}},
      {"missing value, colon form", {"u", "-r"}, ":r:", {":"}},
      {"value that looks like an option", {"u", "-r", "-a"}, "a:r:", {"r=-a"}},
      {"stops at a non-option", {"u", "-x", "file", "-y"}, "xy", {"x"}},
      {"stops at --", {"u", "--", "-x"}, "x", {}},
      {"lone dash is not an option", {"u", "-", "-x"}, "x", {}},
      {"colon is never an option", {"u", "-:"}, "a:", {"?"}},
      {"nothing", {"u"}, "x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.args, c.optstring), c.seen);
  }
  opterr = 1;
}

TEST(GetoptTest, OptErrControlsTheComplaint) {
  opterr = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"prog", "-q"}, "r:"), Seen{"?"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: illegal option -- q\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"prog", "-r"}, "r:"), Seen{"?"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: option requires an argument -- r\n");
  opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"prog", "-q"}, "r:"), Seen{"?"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  opterr = 1;
}

TEST(GetoptTest, ANewVectorRestartsTheScan) {
  opterr = 0;
  EXPECT_EQ(parse({"u", "-a", "1"}, "a:"), Seen{"a=1"});
  EXPECT_EQ(parse({"u", "-a", "2"}, "a:"), Seen{"a=2"});
  // The very same vector read twice: the ended scan starts again.
  char program[] = "u", flag[] = "-w", value[] = "5";
  char* argv[] = {program, flag, value, nullptr};
  // Both rounds pass the same pointer and count, so the second can succeed only if the -1 that
  // ended the first reset the scan.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(vyr_getopt(3, argv, "w:"), 'w');
    EXPECT_STREQ(optarg, "5");
    EXPECT_EQ(vyr_getopt(3, argv, "w:"), -1);
    EXPECT_EQ(optarg, nullptr);
  }
  opterr = 1;
}

}  // namespace
