// xolconfig run as a user runs it: the configuration printed from the
// files, with nothing written.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolsTest, ConfigurationFromFiles) {
  Outcome printed = run({"xolconfig"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  EXPECT_NE(printed.out.find("   number_reps:   2\n"), std::string::npos);
  EXPECT_NE(printed.out.find("   Name:            KHORUS_AGGR\n"), std::string::npos);
  // Printing writes nothing: the server makes the default configuration.
  EXPECT_FALSE(fs::exists(data_file("config.dat")));
  EXPECT_FALSE(fs::exists(arcs("KHORUS_AGGR")));
}

}  // namespace
}  // namespace xol::tools_test
