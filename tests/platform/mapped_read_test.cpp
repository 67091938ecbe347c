// A guarded copy out of a mapping whose file was shrunk fails instead of
// raising SIGBUS; a fault outside a guarded copy still ends the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "platform/mapped_read.h"
#include "tests/support/test_support.h"

namespace xol::test {
namespace {

TEST(MappedRead, ACopyPastTheShrunkEndFailsAndOthersStillWork) {
  TempDir dir;
  const std::string path = dir.file("mapped");
  write_file(path, std::string(3 * 4096, 'x'));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const char* bytes = static_cast<const char*>(map);
  char out[4096];
  ASSERT_TRUE(platform::guarded_copy(out, bytes + 4096, sizeof out));
  EXPECT_EQ(out[0], 'x');
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  for (int round = 0; round < 3; ++round) {  // the handler keeps working
    EXPECT_FALSE(platform::guarded_copy(out, bytes + 2 * 4096, sizeof out));
    EXPECT_FALSE(platform::guarded_copy(out, bytes + 4000, 200));
    EXPECT_TRUE(platform::guarded_copy(out, bytes, 4096));
  }
  // Outside a guarded copy the fault is not ours: it goes on to the handler
  // before ours (none: the process dies of SIGBUS; under a sanitizer, its
  // report and exit), never back into the code that faulted.
  int pid = start_child([&] {
    char c;
    platform::guarded_copy(&c, bytes, 1);  // the handler is installed
    volatile const char* far = bytes + 2 * 4096;
    return 100 + (*far != 0);
  });
  const int status = wait_child(pid);
  EXPECT_TRUE(status == 128 + SIGBUS || (status > 0 && status < 100)) << status;
  ::munmap(map, 3 * 4096);
  ::close(fd);
}

}  // namespace
}  // namespace xol::test
