#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/instance.h"

namespace xol::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "xoltest.XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_old_ = old != nullptr;
  // Copied before the change below, which may invalidate the pointer from getenv.
  if (had_old_) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string unique_instance_name() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Each child started here reports its failures through a pipe of its own:
// the child holds the writing end (child_report), the parent the reading
// end of each child it has not waited for yet (reports), read once the
// child is gone.
namespace {

int child_report = -1;
std::mutex reports_lock;
std::map<int, int> reports;  // pid: the reading end of its report

void report_failure(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  if (child_report >= 0 && ::write(child_report, text.data(), text.size()) < 0) {
    // The parent reads what it can; stderr has the text anyway.
  }
}

// In a child, the gtest assertions that fail go to the parent as well.
class FailureForwarder : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    ++failed;
    const char* file = result.file_name() != nullptr ? result.file_name() : "?";
    report_failure(std::string(file) + ":" + std::to_string(result.line_number()) + ": " +
                   result.summary());
  }
  int failed = 0;
};
FailureForwarder* forwarder = nullptr;

std::string take_report(int pid) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(reports_lock);
    const auto it = reports.find(pid);
    if (it == reports.end()) return {};
    fd = it->second;
    reports.erase(it);
  }
  // The child is gone, so all it wrote is in the pipe; a grandchild that
  // kept the writing end open must not make this wait.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

void PrintTo(const ChildExit& child, std::ostream* out) {
  *out << "exit status " << child.status;
  if (!child.failures.empty()) *out << ", the child said:\n" << child.failures;
}

ChildFailure::ChildFailure(const char* file, int line, const std::string& what) {
  text_ << file << ":" << line << ": " << what;
}

int operator&(ChildFailureReport, const ChildFailure& failure) {
  report_failure(failure.text());
  return kChildCheckFailed;
}

int start_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The reports of this process's own children are the parent's to read.
    for (const auto& [other, fd] : reports) ::close(fd);
    reports.clear();
    if (child_report >= 0) ::close(child_report);
    ::close(report[0]);
    child_report = report[1];
    if (forwarder == nullptr) {
      forwarder = new FailureForwarder;
      ::testing::UnitTest::GetInstance()->listeners().Append(forwarder);
    }
    forwarder->failed = 0;
    int code = body();
    if (code == 0 && forwarder->failed > 0) code = kChildCheckFailed;
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  std::lock_guard<std::mutex> hold(reports_lock);
  reports[pid] = report[0];
  return pid;
}

ChildExit wait_child(int pid) {
  ChildExit ended;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ended;
  }
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.status = 128 + WTERMSIG(status);
  ended.failures = take_report(pid);
  return ended;
}

ChildExit run_in_child(const std::function<int()>& body) { return wait_child(start_child(body)); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {
std::string make_text_dir(const std::string& data) {
  std::string dir = data + "/xol";
  std::filesystem::create_directories(dir + "/text");
  std::error_code ignored;
  std::filesystem::copy_file(std::string(XOL_SOURCE_DIR) + "/text/message.txt",
                             dir + "/text/message.txt", ignored);
  return dir;
}
}  // namespace

HistorianTest::HistorianTest()
    : text_dir_(make_text_dir(data_.path())),
      instance_(unique_instance_name()),
      dat_("TALX_REPOSITORY_DAT", data_.path().c_str()),
      path_("TALX_REPOSITORY_PATH", (data_.path() + "/arcs").c_str()),
      xol_("xol", text_dir_.c_str()),
      instance_env_("XOL_INSTANCE", instance_.c_str()),
      share_("XOL_SHARE_ROOT", nullptr),
      disk_("XOL_SHARED_DISK", nullptr) {
  // The variable xol was already set to the parent folder; setenv made its own copy, so only the
  // path handed to tests changes.
  text_dir_ += "/text";
}

// Children that a test killed leave objects nobody holds; sweep them (and the
// instance's lock file) while XOL_INSTANCE still names this test's instance.
HistorianTest::~HistorianTest() {
  xol::platform::InstanceLock lock;
  lock.remove_if_instance_empty();
}

}  // namespace xol::test
