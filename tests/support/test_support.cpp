/*
 * Gives each test a world of its own and runs pieces of it in forked processes. HistorianTest
 * builds a temporary folder, copies the message text into it and points the environment at both,
 * under an instance name made from the process id and a counter. Its members undo this in reverse
 * order, so the variables are restored before the folder is deleted. Children report back only
 * through their exit status.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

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

int start_child(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied and written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = body();
    // _exit skips stdio flushing along with exit handlers and static destructors, so the child's
    // output is flushed by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

int wait_child(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_in_child(const std::function<int()>& body) { return wait_child(start_child(body)); }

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
