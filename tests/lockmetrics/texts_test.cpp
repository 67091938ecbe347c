// Module names and lock-metrics status texts through the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "xolsys.h"

namespace {

// One call's result: the text up to its terminator and the length the call wrote back, kept apart
// so that a test can check that the two agree.
struct Returned {
  std::string text;
  std::uint32_t length;
};

// The length argument goes in as the capacity and comes back as the text's length. The buffer is
// filled with 'x' first, so a terminator found in it was written by the call. At capacity 0 it is
// not read as a string, since nothing terminates it. The capacity must not exceed the 4096 bytes
// of the buffer.
Returned module_name(ModuleId id, std::uint32_t capacity) {
  char buffer[4096];
  std::memset(buffer, 'x', sizeof buffer);
  std::uint32_t length = capacity;
  GetXOLCurrentModuleName(id, buffer, &length);
  return {capacity == 0 ? std::string() : std::string(buffer), length};
}

Returned status_text(StatusCode code, std::uint32_t capacity) {
  char buffer[4096];
  std::memset(buffer, 'x', sizeof buffer);
  std::uint32_t length = capacity;
  GetXOLLockMetricsErrorMessage(code, buffer, &length);
  return {capacity == 0 ? std::string() : std::string(buffer), length};
}

// Ids just outside 1000 to 1074, and both 32-bit extremes, give "ModuleId=" and the signed number.
TEST(ModuleNames, TableEntriesAndNumbersWithoutOne) {
  struct Case {
    ModuleId id;
    const char* text;
  } cases[] = {
      {1000, "GETXOLQUEUES"},
      {1006, "xol_is_enough_entries_in_pointshare"},
      {1014, "OpenXOLLockMetricsSharedMemory"},
      {1021, "GetXOLLockMetricsDataForRepository"},
      {1035, "QCLEAR"},
      {1049, "xol_find_arc_rec"},
      {1068, "GetXOLLockMetricsDataForMap"},
      {1071, "EnableDisableXOLDisplayFunctionNames"},
      {1074, "xol_get_repository_metrics"},
      {999, "ModuleId=999"},
      {1075, "ModuleId=1075"},
      {-2147483647 - 1, "ModuleId=-2147483648"},
      {2147483647, "ModuleId=2147483647"},
  };
  for (const Case& c : cases) {
    Returned r = module_name(c.id, 64);
    EXPECT_EQ(r.text, c.text) << c.id;
    EXPECT_EQ(r.length, std::strlen(c.text)) << c.id;
  }
}

TEST(ModuleNames, EveryNumberInRangeHasADistinctName) {
  std::string previous;
  for (ModuleId id = 1000; id <= 1074; ++id) {
    Returned r = module_name(id, 64);
    EXPECT_EQ(r.text.find("ModuleId="), std::string::npos) << id;
    // For id 1000 this checks that the name is not empty, as previous starts empty; after that it
    // compares with the name of the id just before.
    EXPECT_NE(r.text, previous) << id;
    previous = r.text;
  }
}

// The public header lists the ModuleIds for a program's author: the list
// is the library's table, every number once.
TEST(ModuleNames, TheHeadersListIsTheTable) {
  std::ifstream header(std::string(XOL_SOURCE_DIR) + "/include/xolsys.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string all = text.str();
  const std::size_t from = all.find("1000 GETXOLQUEUES");
  const std::size_t to = all.find("typedef int32_t ModuleId;");
  // An unreadable header leaves the text empty and stops the test here, before substr could throw
  // on the missing start.
  ASSERT_NE(from, std::string::npos);
  ASSERT_LT(from, to);
  const std::string list = all.substr(from, to - from);
  const std::regex entry("(\\d{4}) ([A-Za-z0-9_]+)");
  ModuleId expected = 1000;
  // The expected id advances with each match, so a skipped, repeated or misplaced number fails.
  for (auto it = std::sregex_iterator(list.begin(), list.end(), entry);
       it != std::sregex_iterator(); ++it, ++expected) {
    EXPECT_EQ(std::stoi((*it)[1]), expected);
    EXPECT_EQ((*it)[2].str(), module_name(expected, 64).text) << expected;
  }
  // Catches a list that ends early, which the loop alone would accept: stopping after 1073 would
  // leave 1074 here.
  EXPECT_EQ(expected, 1075);
}

// Texts are compared exactly, spelling included, and two codes may share one, as -5049 and -5050
// do.
TEST(StatusTexts, TableEntriesAndCodesWithoutOne) {
  struct Case {
    StatusCode code;
    const char* text;
  } cases[] = {
      {0, "No error."},
      {-5001, "Failed to get string attribute from xml file."},
      {-5013, "Failed to set the Prohitbit DTD."},
      {-5018, "Invalid Pointers."},
      {-5022, "GetTALXLockMetricsConfig failed to get doc element."},
      {-5032, "Failed to get some bucket."},
      {-5033, "TALXPerf shared-memory already exist."},
      {-5042, "shared-memory is not yet map."},
      {-5048, "LockMetrics data is OFF."},
      {-5049, "LockMetrics data is disable."},
      {-5050, "LockMetrics data is disable."},
      {-5051, "Invalid min and max in buckets configuration data."},
      {-5000, "unknown error = -5000"},
      {-5052, "unknown error = -5052"},
      {-2516, "unknown error = -2516"},
      {5, "unknown error = 5"},
  };
  for (const Case& c : cases) {
    Returned r = status_text(c.code, 128);
    EXPECT_EQ(r.text, c.text) << c.code;
    EXPECT_EQ(r.length, std::strlen(c.text)) << c.code;
  }
}

TEST(TextBuffer, CutToCapacityAndAlwaysTerminated) {
  // The capacity includes the terminator: this text has 24 characters, so 25 holds it whole and 24
  // drops the final period.
  EXPECT_EQ(status_text(-5048, 25).text, "LockMetrics data is OFF.");
  EXPECT_EQ(status_text(-5048, 25).length, 24u);
  EXPECT_EQ(status_text(-5048, 24).text, "LockMetrics data is OFF");
  EXPECT_EQ(status_text(-5048, 24).length, 23u);
  EXPECT_EQ(module_name(1014, 31).text, "OpenXOLLockMetricsSharedMemory");
  EXPECT_EQ(module_name(1014, 30).text, "OpenXOLLockMetricsSharedMemor");
  EXPECT_EQ(module_name(999, 5).text, "Modu");
  EXPECT_EQ(module_name(999, 5).length, 4u);

  // One byte holds just the terminator.
  EXPECT_EQ(status_text(-5048, 1).text, "");
  EXPECT_EQ(status_text(-5048, 1).length, 0u);
}

TEST(TextBuffer, CapacityZeroWritesNothing) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  std::uint32_t length = 0;
  GetXOLCurrentModuleName(1014, buffer, &length);
  EXPECT_EQ(length, 0u);
  // The first call may have changed the length, so it is set again.
  length = 0;
  GetXOLLockMetricsErrorMessage(-5048, buffer, &length);
  EXPECT_EQ(length, 0u);
  // Compares all eight bytes by explicit size, so even a lone terminator would show.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, 'x'));
}

}  // namespace
