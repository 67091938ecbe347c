// xolpoints run as a user runs it: the point share's entries changed,
// checked, saved and loaded across a restart of the server.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

TEST_F(ToolsTest, PointShareSurvivesARestart) {
  start_server({"--sets", "2", "--entries", "8"});
  EXPECT_EQ(run({"xolpoints", "add", "1", "3", "1", "2", "3", "4", "5", "6", "7"}).out,
            "added entry 0\n");
  EXPECT_EQ(run({"xolpoints", "add", "1", "3"}).out, "added entry 1\n");
  EXPECT_EQ(run({"xolpoints", "remove", "1", "0"}).code, 0);
  Outcome free_entry = run({"xolpoints", "remove", "1", "0"});
  EXPECT_EQ(free_entry.code, 1);
  EXPECT_NE(free_entry.err.find("entry 0 of set 1 is on no working list (it is free)"),
            std::string::npos)
      << free_entry.err;
  Outcome status = run({"xolpoints", "status"});
  EXPECT_NE(status.out.find("free entries:  7"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("set 1 lists:   type 1 0, type 2 0, type 3 1"), std::string::npos)
      << status.out;
  EXPECT_EQ(run({"xolpoints", "check"}).code, 0);
  ASSERT_EQ(server_.stop(SIGINT).code, 0);

  // Other counts than the saved file's are refused; the file's own are taken.
  Outcome mismatch = run({"xolserver", "--entries", "9"});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_NE(mismatch.err.find("holds 2 sets and 8 entries"), std::string::npos) << mismatch.err;
  start_server();
  status = run({"xolpoints", "status"});
  EXPECT_NE(status.out.find("free entries:  7"), std::string::npos) << status.out;
  EXPECT_EQ(run({"xolpoints", "save"}).out, "point share saved\n");
  EXPECT_EQ(run({"xolpoints", "load"}).out, "point share loaded\n");
}

}  // namespace
}  // namespace xol::tools_test
