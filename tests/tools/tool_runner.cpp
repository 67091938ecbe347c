/*
 * Starts a tool as a child process, feeds its standard input, gathers both output streams and
 * turns its end into one number. A one-shot run and a long-lived Process take the same path: spawn
 * makes the pipes and forks, feed writes the input and closes it, collect polls the streams,
 * wait_exit reaps the child. Output is read before the exit is awaited, since a child blocked on a
 * full pipe cannot end. Process keeps descriptors and text between calls, so start comes before
 * wait_for and stop.
 */
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace xol::tools_test {
namespace {

using Clock = std::chrono::steady_clock;

// Forks argv with pipes for the three streams; the parent keeps the read ends
// of stdout and stderr and gets the write end of stdin in *in_fd.
int spawn(std::vector<std::string> argv, int* in_fd, int* out_fd, int* err_fd) {
  if (argv[0].find('/') == std::string::npos) argv[0] = tool(argv[0]);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of tools started later, where a stray write end would hold
  // back the end of file. The copies dup2 puts on 0, 1 and 2 lose the flag and survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return -1;
  }
  std::vector<char*> vector;
  vector.reserve(argv.size() + 1);
  for (auto& word : argv) vector.push_back(word.data());
  vector.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(vector[0], vector.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  *in_fd = in[1];
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

void feed(int fd, const std::string& input) {
  // Large inputs go through a writer child so the pipes cannot deadlock.
  if (input.size() < 32768) {
    // Less than 32768 bytes fit in an empty pipe of Linux's default 64 KiB, so this returns even
    // if the child has read nothing yet.
    ssize_t ignored = ::write(fd, input.data(), input.size());
    (void)ignored;
    ::close(fd);
    return;
  }
  pid_t writer = ::fork();
  if (writer == 0) {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fd);
  // Reaped by whoever waits for all children; a zombie writer is harmless.
}

// Reads what is available from the two streams until both end or the time is up.
bool collect(int out_fd, int err_fd, std::string* out, std::string* err, int timeout_ms,
             const std::string& stop_at = "") {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Looks before it polls, so text an earlier call left in the same string counts at once.
    if (!stop_at.empty() && out->find(stop_at) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll skips a negative descriptor; once both are -1 the loop ends.
        fds[i].fd = -1;
      } else {
        (i == 0 ? out : err)->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  return stop_at.empty() || out->find(stop_at) != std::string::npos;
}

// A child ended by SIGKILL (9) gives 128 + 9 = 137; one still running past the deadline is killed,
// reaped and reported as -1.
int wait_exit(int pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(5000);
  }
}

}  // namespace

std::string tool(const std::string& name) { return std::string(XOL_TOOLS_DIR) + "/" + name; }

// The limit applies to the collecting and again to the exit, so 10 seconds can become about 20.
Outcome run(std::vector<std::string> argv, const std::string& input, int timeout_seconds) {
  Outcome result;
  int in_fd, out_fd, err_fd;
  int pid = spawn(std::move(argv), &in_fd, &out_fd, &err_fd);
  if (pid < 0) return result;
  feed(in_fd, input);
  collect(out_fd, err_fd, &result.out, &result.err, timeout_seconds * 1000);
  ::close(out_fd);
  ::close(err_fd);
  result.code = wait_exit(pid, 1000 * timeout_seconds);
  return result;
}

Process::~Process() {
  if (pid_ > 0) stop(SIGKILL, 10);
}

bool Process::start(std::vector<std::string> argv, const std::string& input) {
  out_.clear();
  err_.clear();
  int in_fd;
  pid_ = spawn(std::move(argv), &in_fd, &out_fd_, &err_fd_);
  if (pid_ < 0) return false;
  feed(in_fd, input);
  return true;
}

bool Process::wait_for(const std::string& text, int timeout_seconds) {
  return collect(out_fd_, err_fd_, &out_, &err_, timeout_seconds * 1000, text);
}

// Signal 0 sends nothing, so the call then only waits for the child to end by itself.
Outcome Process::stop(int signal_number, int timeout_seconds) {
  Outcome result;
  if (pid_ <= 0) return result;
  ::kill(pid_, signal_number);
  collect(out_fd_, err_fd_, &out_, &err_, timeout_seconds * 1000);
  ::close(out_fd_);
  ::close(err_fd_);
  result.code = wait_exit(pid_, timeout_seconds * 1000);
  result.out = out_;
  result.err = err_;
  // A second stop, or the destructor, now finds nothing to signal.
  pid_ = -1;
  return result;
}

bool Server::start(const std::vector<std::string>& options) {
  std::vector<std::string> argv{"xolserver"};
  argv.insert(argv.end(), options.begin(), options.end());
  return Process::start(argv) && wait_for("xolserver: ready");
}

// The dot after the instance keeps tools1 from matching tools12, and leaves out the bare lock
// file, which the fixture removes itself.
std::vector<std::string> objects_left(const std::string& instance) {
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
    std::string name = entry.path().filename().string();
    // Segments and mutexes are xol.<instance>.<name>.
    if (name.rfind("xol." + instance + ".", 0) == 0) {
      left.push_back(name);
    }
  }
  return left;
}

}  // namespace xol::tools_test
