// What a child's failed check tells the parent: the parent's assertion on
// wait_child shows the child's words, not just a number.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace xol::test {
namespace {

// Puts the check one call below the child's body and streams extra text, so that the report must
// carry both the expression and the value.
int check_in_helper(int value) {
  XOL_CHILD_CHECK(value > 10) << "value " << value;
  return 0;
}

int passing_checks() {
  XOL_CHILD_CHECK(1 + 1 == 2);
  XOL_CHILD_CHECK_EQ(std::string("a"), "a");
  return 0;
}

int unequal_values() {
  // A named variable shows that the report gives the expression as written, fd, next to its value
  // -1.
  const int fd = -1;
  XOL_CHILD_CHECK_EQ(fd, 4);
  return 0;
}

// The body returns 0, yet the child must end with kChildCheckFailed because gtest recorded a
// failure in it.
int failed_gtest_assertion() {
  ADD_FAILURE() << "a deliberate failure in the child";
  return 0;
}

// The grandchild's report is the child's to read, not the test's.
int failing_grandchild() {
  const ChildExit inner = run_in_child([] { return check_in_helper(4); });
  XOL_CHILD_CHECK_EQ(inner.status, kChildCheckFailed);
  XOL_CHILD_CHECK(inner.failures.find("value 4") != std::string::npos);
  // 7 is neither success nor kChildCheckFailed, so the parent can tell that both checks above
  // passed.
  return 7;
}

// SIGKILL cannot be caught, so the child leaves no report, and its status is 128 + 9 = 137.
int killed() {
  ::kill(::getpid(), SIGKILL);
  return 0;
}

TEST(ChildCheck, TheParentSeesWhatFailedInTheChild) {
  struct Case {
    const char* name;
    int (*body)();
    int status;
    std::vector<std::string> said;  // each must be in the report
  };
  const Case cases[] = {
      {"passing checks", passing_checks, 0, {}},
      {"a check in a helper",
       [] { return check_in_helper(3); },
       kChildCheckFailed,
       {"child_check_test.cpp:", ": check failed: value > 10: value 3"}},
      {"unequal values", unequal_values, kChildCheckFailed, {"check failed: fd == 4 (-1 vs 4)"}},
      {"a gtest assertion",
       failed_gtest_assertion,
       kChildCheckFailed,
       {"a deliberate failure in the child"}},
      {"a grandchild's failure", failing_grandchild, 7, {}},
      {"a signal", killed, 128 + SIGKILL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildExit ended = run_in_child(c.body);
    EXPECT_EQ(ended.status, c.status);
    for (const std::string& text : c.said) {
      EXPECT_NE(ended.failures.find(text), std::string::npos) << ended.failures;
    }
    // An empty list demands an empty report, which also catches a grandchild's words leaking
    // through to the test.
    if (c.said.empty()) {
      EXPECT_EQ(ended.failures, "");
    }
  }
}

TEST(ChildCheck, AnAssertionOnTheExitPrintsTheReport) {
  const ChildExit ended = run_in_child([] { return check_in_helper(5); });
  // The exit compares directly with a number, so an ordinary EXPECT_EQ on it prints the report
  // when it fails.
  EXPECT_EQ(ended, kChildCheckFailed);
  const std::string printed = ::testing::PrintToString(ended);
  EXPECT_NE(printed.find("exit status 86, the child said:"), std::string::npos) << printed;
  EXPECT_NE(printed.find("check failed: value > 10: value 5"), std::string::npos) << printed;
}

}  // namespace
}  // namespace xol::test
