// Runs the historian's tools as a user does: real processes with their own
// standard streams, and the history server started and stopped per test.
#pragma once

#include <string>
#include <vector>

namespace xol::tools_test {

struct Outcome {
  int code = -1;  // exit code, 128 + signal, or -1 when it timed out
  std::string out;
  std::string err;
};

// Path of a tool in the build folder.
std::string tool(const std::string& name);

// Runs argv (argv[0] a tool name or a path) with `input` on standard input.
Outcome run(std::vector<std::string> argv, const std::string& input = "", int timeout_seconds = 60);

// A child whose output is collected while it runs.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool start(std::vector<std::string> argv, const std::string& input = "");
  // Reads standard output until it holds `text`; false at exit or timeout.
  bool wait_for(const std::string& text, int timeout_seconds = 20);
  // Sends the signal and waits for the exit.
  Outcome stop(int signal_number, int timeout_seconds = 30);
  int pid() const { return pid_; }
  const std::string& out() const { return out_; }

 private:
  void drain(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// The history server of the test's instance.
class Server : public Process {
 public:
  bool start(const std::vector<std::string>& options = {});
};

// Named objects of the instance that still exist in the system.
std::vector<std::string> objects_left(const std::string& instance);

}  // namespace xol::tools_test
