// Shared fixtures of the test suites: a temporary data folder per test, an
// instance namespace of its own for named objects, and child processes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace xol::test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object (nullptr
// unsets it), restoring the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// A name no other test process uses: for XOL_INSTANCE.
std::string unique_instance_name();

// How a child process ended: its exit status (the value its body returned),
// or 128 + signal when it died of one, and what failed in it: each failed
// XOL_CHILD_CHECK and gtest assertion of the child, one line each
// ("file:line: what"), as it also printed them to its stderr or stdout.
// Compares with an exit number and prints both, so the parent's
// EXPECT_EQ(wait_child(pid), 0) says what went wrong in the child.
struct ChildExit {
  int status = -1;
  std::string failures;
  // For callers that want the number alone.
  operator int() const { return status; }
};
inline bool operator==(const ChildExit& child, int status) { return child.status == status; }
void PrintTo(const ChildExit& child, std::ostream* out);

// Runs body in a forked child and waits for it.
ChildExit run_in_child(const std::function<int()>& body);
// Forks a child that runs body; returns its pid without waiting.  The child
// exits with body's value, or kChildCheckFailed when that was 0 but a gtest
// assertion failed in the child.
int start_child(const std::function<int()>& body);
// Waits for a started child.
ChildExit wait_child(int pid);

// The exit status of a child whose check failed: a number no child of the
// suites returns as its result, so that a failed check never reads as one.
constexpr int kChildCheckFailed = 86;

// A failed check in a child process, said as "file:line: what"; more to say
// streams in with <<.
class ChildFailure {
 public:
  ChildFailure(const char* file, int line, const std::string& what);
  template <typename T>
  ChildFailure& operator<<(const T& more) {
    if (!more_) text_ << ": ";
    more_ = true;
    text_ << more;
    return *this;
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  bool more_ = false;
};
// Reports a failure to stderr and to the parent's wait_child; its value,
// kChildCheckFailed, is for the child's body to return.  (An operator of
// lower precedence than <<, so that the check's return is of type int.)
struct ChildFailureReport {};
int operator&(ChildFailureReport, const ChildFailure& failure);

// "a == b (3 vs 4)" when a and b differ, else empty.
template <typename A, typename B>
std::string unequal(const A& a, const B& b, const char* a_text, const char* b_text) {
  if (a == b) return {};
  return std::string(a_text) + " == " + b_text + " (" + ::testing::PrintToString(a) + " vs " +
         ::testing::PrintToString(b) + ")";
}

}  // namespace xol::test

// Checks in a child's body (or in a function that returns the body's int):
// when cond is false, it reports and returns kChildCheckFailed, so the
// parent's assertion on wait_child shows "file:line: check failed: cond";
// XOL_CHILD_CHECK_EQ also shows both values.  More text streams in:
//   XOL_CHILD_CHECK(fd >= 0) << std::strerror(errno);
#define XOL_CHILD_CHECK(cond)                  \
  if (cond) {                                  \
  } else                                       \
    return ::xol::test::ChildFailureReport() & \
           ::xol::test::ChildFailure(__FILE__, __LINE__, "check failed: " #cond)
#define XOL_CHILD_CHECK_EQ(a, b)                                               \
  if (const std::string xol_unequal_ = ::xol::test::unequal((a), (b), #a, #b); \
      xol_unequal_.empty()) {                                                  \
  } else                                                                       \
    return ::xol::test::ChildFailureReport() &                                 \
           ::xol::test::ChildFailure(__FILE__, __LINE__, "check failed: " + xol_unequal_)

namespace xol::test {

// Whole-file helpers.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The historian's environment for one test: a temporary data folder for
// $TALX_REPOSITORY_DAT and $TALX_REPOSITORY_PATH, $xol pointing at a text
// folder holding the project's message.txt, and an instance of its own.
class HistorianTest : public ::testing::Test {
 protected:
  HistorianTest();
  ~HistorianTest() override;
  std::string data_file(const std::string& name) const { return data_.file(name); }
  const std::string& data_dir() const { return data_.path(); }
  const std::string& text_dir() const { return text_dir_; }
  const std::string& instance() const { return instance_; }

 private:
  TempDir data_;
  std::string text_dir_;
  std::string instance_;
  ScopedEnv dat_, path_, xol_, instance_env_, share_, disk_;
};

}  // namespace xol::test
