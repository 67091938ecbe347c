// The progress a load draws on a terminal: records, their rate and the time
// left, redrawn in place, ending at the whole input.
#include <unistd.h>

#include <string>

#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

class LoadProgressTest : public ToolsTest {};

TEST_F(LoadProgressTest, ATerminalSeesRecordsRateAndTimeLeft) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give a terminal";
  start_server();
  const std::string input = data_file("records.csv");
  xol::test::write_file(input, csv_records(1, 200000));
  // script(1) runs the load with a terminal as standard error.
  Outcome loaded = run({"/usr/bin/script", "-qec",
                        "'" + tool("xolkey") + "' -a 1 load < '" + input + "'", "/dev/null"});
  ASSERT_EQ(loaded.code, 0) << loaded.out << loaded.err;
  const std::string& shown = loaded.out;
  const std::size_t last = shown.rfind("\r[");
  ASSERT_NE(last, std::string::npos) << shown.substr(0, 400);
  const std::string final_line = shown.substr(last, shown.find('\n', last) - last);
  EXPECT_NE(final_line.find("100% "), std::string::npos) << final_line;
  EXPECT_NE(final_line.find(" 200000 records"), std::string::npos) << final_line;
  EXPECT_NE(final_line.find(" records/s, 0 s left"), std::string::npos) << final_line;
  EXPECT_GT(count_of(shown, "\r["), 10);  // redrawn as it goes
  EXPECT_NE(shown.find("inserted 200000 records"), std::string::npos);
}

}  // namespace
}  // namespace xol::tools_test
