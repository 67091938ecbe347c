// The fixture of the tools' end-to-end tests: an instance and a data folder
// of the test's own, the server started on request and stopped at the end,
// nothing left in /dev/shm.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"

namespace xol::tools_test {

inline int count_lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

inline int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

inline std::string csv_records(int first_id, int count) {
  std::ostringstream out;
  out << "id,start,end,aux1,aux2,aux3,aux4\n";
  for (int i = 0; i < count; ++i) {
    out << first_id + i % 50 << "," << 1000 + 10 * (i / 50) << "," << 1009 + 10 * (i / 50)
        << ",1,2,3," << i << "\n";
  }
  return out.str();
}

// An instance name no earlier process used, so that leftovers of other runs
// (a reused pid) cannot be taken for ours.
inline std::string fresh_instance() {
  return "tools" + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class ToolsTest : public xol::test::HistorianTest {
 protected:
  void TearDown() override {
    if (server_.pid() > 0) {
      Outcome stopped = server_.stop(SIGINT);
      EXPECT_EQ(stopped.code, 0) << stopped.err;
    }
    std::vector<std::string> left = objects_left(instance_);
    EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? "" : left[0]);
    // An open that finds no server leaves the instance's lock file behind (the
    // platform layer removes it only when it closes an object); do not let
    // test runs pile them up.
    if (left.empty()) {
      std::error_code ignored;
      std::filesystem::remove("/dev/shm/xol." + instance_, ignored);
    }
  }
  void start_server(const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(server_.start(options)) << server_.out();
  }
  std::string arcs(const std::string& rest) const { return data_dir() + "/arcs/" + rest; }

  const std::string instance_ = fresh_instance();
  xol::test::ScopedEnv instance_env_{"XOL_INSTANCE", instance_.c_str()};
  xol::test::ScopedEnv texts_{"xol", XOL_SOURCE_DIR};
  Server server_;
};

}  // namespace xol::tools_test
