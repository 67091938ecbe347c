// A guarded copy out of a mapping whose file was shrunk fails instead of
// raising SIGBUS; a fault outside a guarded copy still ends the process.
#include "platform/mapped_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace xol::test {
namespace {

constexpr std::size_t kPage = 4096;

// Three pages of a file, mapped; shrink() cuts the file to its first page.
class MappedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(path_, std::string(3 * kPage, 'x'));
    fd_ = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    void* map = ::mmap(nullptr, 3 * kPage, PROT_READ, MAP_SHARED, fd_, 0);
    ASSERT_NE(map, MAP_FAILED);
    bytes_ = static_cast<const char*>(map);
  }
  void TearDown() override {
    if (bytes_ != nullptr) ::munmap(const_cast<char*>(bytes_), 3 * kPage);
    if (fd_ >= 0) ::close(fd_);
  }
  void shrink() { ASSERT_EQ(::truncate(path_.c_str(), kPage), 0); }

  TempDir dir_;
  std::string path_ = dir_.file("mapped");
  int fd_ = -1;
  const char* bytes_ = nullptr;
};

TEST_F(MappedRead, ACopyPastTheShrunkEndFailsAndOthersStillWork) {
  const char* bytes = bytes_;
  char out[kPage];
  ASSERT_TRUE(platform::guarded_copy(out, bytes + kPage, sizeof out));
  EXPECT_EQ(out[0], 'x');
  shrink();
  for (int round = 0; round < 3; ++round) {  // the handler keeps working
    EXPECT_FALSE(platform::guarded_copy(out, bytes + 2 * kPage, sizeof out));
    EXPECT_FALSE(platform::guarded_copy(out, bytes + 4000, 200));
    EXPECT_TRUE(platform::guarded_copy(out, bytes, kPage));
  }
  // Outside a guarded copy the fault is not ours: it goes on to the handler
  // before ours (none: the process dies of SIGBUS; under a sanitizer, its
  // report and exit), never back into the code that faulted.
  int pid = start_child([&] {
    char c;
    platform::guarded_copy(&c, bytes, 1);  // the handler is installed
    volatile const char* far = bytes + 2 * kPage;
    return 100 + (*far != 0);
  });
  const ChildExit status = wait_child(pid);
  EXPECT_TRUE(status == 128 + SIGBUS || (status > 0 && status < 100)) << status;
}

// A host program's own SIGBUS handler, installed before the guard or after
// it (chaining to the one it replaced, as the guard's documentation asks):
// guarded reads still fail softly, and the host still sees its own faults.
struct sigaction host_replaced {};
const char* host_page = nullptr;  // where the host expects faults of its own
void host_handler(int signal, siginfo_t* info, void* context) {
  const char* at = static_cast<const char*>(info->si_addr);
  if (at >= host_page && at < host_page + kPage) ::_exit(42);
  if ((host_replaced.sa_flags & SA_SIGINFO) && host_replaced.sa_sigaction != nullptr)
    host_replaced.sa_sigaction(signal, info, context);
  ::_exit(43);
}

void install_host_handler() {
  struct sigaction action {};
  action.sa_sigaction = host_handler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &host_replaced);
}

TEST_F(MappedRead, AHostHandlerBeforeOrAfterTheGuardKeepsBothWorking) {
  const char* bytes = bytes_;
  shrink();
  for (bool host_first : {true, false}) {
    SCOPED_TRACE(host_first ? "host handler installed first" : "host handler installed after");
    const ChildExit status = run_in_child([&] {
      char out[64];
      host_page = bytes + 2 * kPage;
      if (host_first) install_host_handler();
      // The first guarded copy installs the guard.
      XOL_CHILD_CHECK(platform::guarded_copy(out, bytes, sizeof out));
      if (!host_first) install_host_handler();
      for (int round = 0; round < 3; ++round) {
        XOL_CHILD_CHECK(!platform::guarded_copy(out, bytes + kPage, sizeof out))
            << "round " << round;
      }
      volatile const char* far = host_page;  // a fault of the host's own
      return 10 + (*far != 0);
    });
    // The host's handler ends the child with 42 on its own fault; installed
    // first, the guard passes that fault on to it.
    EXPECT_EQ(status, 42);
  }
}

}  // namespace
}  // namespace xol::test
