// Shared fixtures of the test suites: a temporary data folder per test, an
// instance namespace of its own for named objects, and child processes.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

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

// Runs body in a forked child and returns its exit status (the value body
// returns), or 128 + signal when it died of one.  Failing gtest assertions in
// the child do not reach the parent: return a non-zero code instead.
int run_in_child(const std::function<int()>& body);
// Forks a child that runs body; returns its pid without waiting.
int start_child(const std::function<int()>& body);
// Waits for a started child: exit status, or 128 + signal.
int wait_child(int pid);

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
