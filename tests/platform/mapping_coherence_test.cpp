// Key files are read through a mapping only on file systems known to be
// local; anything else, known or not, stays on positioned reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/side_file.h"
#include "tests/support/test_support.h"

namespace xol::test {
namespace {

TEST(MappingCoherence, OnlyKnownLocalFileSystemsAreTrusted) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  const int local = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(local, 0);
  // The test folder lies on a local disk of the build machine.
  EXPECT_TRUE(platform::mapping_is_coherent(local));
  ::close(local);

  // procfs and a pipe are neither network nor FUSE, yet not known local
  // disks either: an allow-list refuses them.
  const int proc = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  EXPECT_FALSE(platform::mapping_is_coherent(proc));
  ::close(proc);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(platform::mapping_is_coherent(pipe_ends[0]));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_FALSE(platform::mapping_is_coherent(-1));
}

}  // namespace
}  // namespace xol::test
