#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/test_support.h"
#include "vyr.h"

namespace xol::test {
namespace {

constexpr int kRead = 0;
constexpr int kRewrite = VYR_O_RDWR | VYR_O_CREAT | VYR_O_TRUNC;    // 770
constexpr int kAppend = VYR_O_WRONLY | VYR_O_APPEND | VYR_O_CREAT;  // 265

class FilesTest : public ::testing::Test {
 protected:
  ~FilesTest() override {
    platform::set_read_fault_hook(nullptr);
    platform::set_write_fault_hook(nullptr);
  }
  std::string path(const char* name) const { return dir_.file(name); }
  TempDir dir_;
};

// A lock on fd that can be taken right now, without waiting.
bool free_for(int fd, bool exclusive) {
  if (platform::range_lock(fd, exclusive, 0, 0, false) != 0) return false;
  platform::range_unlock(fd, 0, 0);
  return true;
}

TEST_F(FilesTest, OpenFlagsModesAndLogicalNames) {
  ScopedEnv dat("TALX_REPOSITORY_DAT", dir_.path().c_str());
  ::umask(0);
  int fd = vyr_openf("$TALX_REPOSITORY_DAT\\data.bin", kRewrite, 438);
  ::umask(022);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vyr_writef(fd, "abc\r\n", 5), 5);  // bytes pass unchanged
  EXPECT_EQ(vyr_closef(fd), 0);
  EXPECT_EQ(read_file(path("data.bin")), "abc\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path("data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);  // never writable by other accounts

  fd = vyr_openf(path("data.bin").c_str(), kAppend, 438);
  EXPECT_EQ(vyr_lseekf(fd, 0, 0), 0);
  EXPECT_EQ(vyr_writef(fd, "de", 2), 2);  // appends whatever the seek
  vyr_closef(fd);
  EXPECT_EQ(read_file(path("data.bin")), "abc\r\nde");

  fd = vyr_openf(path("data.bin").c_str(), kRead, 0);
  char buffer[16];
  EXPECT_LT(vyr_writef(fd, "x", 1), 0);
  EXPECT_EQ(vyr_readf(fd, buffer, 16), 7);
  EXPECT_EQ(vyr_readf(fd, buffer, 16), 0);
  EXPECT_LT(vyr_readf(fd, buffer, -1), 0);
  vyr_closef(fd);
  EXPECT_LT(vyr_openf(path("missing").c_str(), kRead, 0), 0);
  EXPECT_LT(vyr_openf(nullptr, kRead, 0), 0);
}

// The runtime's seeks, reads and writes are the kernel's: what one moves,
// the other sees, on any descriptor, also on pipes.
TEST_F(FilesTest, SeeksAndTransfersAreTheKernels) {
  write_file(path("f"), "0123456789abcdefghij");
  int fd = vyr_openf(path("f").c_str(), kRead, 0);
  char buffer[8] = {};
  EXPECT_EQ(vyr_lseekf(fd, 5, 0), 5);
  EXPECT_EQ(::read(fd, buffer, 2), 2);  // read(2) after the runtime's seek
  EXPECT_EQ(std::string(buffer, 2), "56");
  EXPECT_EQ(vyr_readf(fd, buffer, 2), 2);  // and the runtime after read(2)
  EXPECT_EQ(std::string(buffer, 2), "78");
  ASSERT_EQ(::lseek(fd, 12, SEEK_SET), 12);
  EXPECT_EQ(vyr_readf(fd, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'c');
  EXPECT_EQ(vyr_lseekf(fd, 0, 1), 13);
  vyr_closef(fd);

  // A descriptor the runtime did not open, reusing the number just closed.
  int other = ::open(path("f").c_str(), O_RDONLY);
  EXPECT_EQ(other, fd);
  EXPECT_EQ(vyr_readf(other, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "012");
  ::close(other);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(vyr_writef(pipe_ends[1], "pipe", 4), 4);
  EXPECT_EQ(vyr_readf(pipe_ends[0], buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "pipe");
  EXPECT_LT(vyr_lseekf(pipe_ends[0], 0, 0), 0);  // a pipe has no position
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST_F(FilesTest, MixedSeeksReadsAndWritesStayCorrect) {
  int fd = vyr_openf(path("g").c_str(), kRewrite, 438);
  ASSERT_GE(fd, 0);
  char buffer[32] = {};
  EXPECT_EQ(vyr_writef(fd, "0123456789", 10), 10);  // kernel offset 10
  EXPECT_EQ(vyr_lseekf(fd, 2, 0), 2);
  EXPECT_EQ(vyr_writef(fd, "AB", 2), 2);   // at 2
  EXPECT_EQ(vyr_readf(fd, buffer, 2), 2);  // at 4
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_EQ(vyr_lseekf(fd, 1, 1), 7);  // relative to 6
  EXPECT_EQ(vyr_readf(fd, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(vyr_lseek64(fd, 0, 0, 2), 10);  // end
  EXPECT_EQ(vyr_writef(fd, "XY", 2), 2);
  EXPECT_EQ(vyr_lseekf(fd, 0, 1), 12);  // the kernel's offset again
  EXPECT_EQ(vyr_lseekf(fd, -2, 1), 10);
  EXPECT_EQ(vyr_readf(fd, buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "XY");
  EXPECT_EQ(vyr_lseekf(fd, 0, 0), 0);
  EXPECT_EQ(vyr_readf(fd, buffer, 32), 12);
  EXPECT_EQ(std::string(buffer, 12), "01AB456789XY");
  EXPECT_LT(vyr_lseekf(fd, -1, 0), 0);
  EXPECT_LT(vyr_lseekf(fd, -100, 1), 0);
  // A 64-bit position beyond 4 GiB.
  EXPECT_EQ(vyr_lseek64(fd, 16, 1, 0), (std::int64_t{1} << 32) + 16);
  EXPECT_EQ(vyr_writef(fd, "Z", 1), 1);
  EXPECT_EQ(vyr_lseek64(fd, 0, 0, 2), (std::int64_t{1} << 32) + 17);
  EXPECT_LT(vyr_lseekf(fd, 0, 2), 0);  // does not fit the 32-bit result
  vyr_closef(fd);

  // A descriptor number reused after close starts at the kernel's offset.
  fd = vyr_openf(path("g").c_str(), kRead, 0);
  EXPECT_EQ(vyr_readf(fd, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "01A");
  vyr_closef(fd);
}

TEST_F(FilesTest, ShortTransfersAreReported) {
  write_file(path("h"), std::string(100, 'h'));
  int fd = vyr_openf(path("h").c_str(), VYR_O_RDWR, 0);
  char buffer[64];
  platform::set_read_fault_hook([](int, std::size_t, std::int64_t) -> long { return 10; });
  EXPECT_EQ(vyr_lseekf(fd, 0, 0), 0);
  EXPECT_EQ(vyr_readf(fd, buffer, 64), 10);
  EXPECT_EQ(vyr_readf(fd, buffer, 64), 10);  // the position moved by what was read
  platform::set_read_fault_hook([](int, std::size_t, std::int64_t) -> long { return -1; });
  EXPECT_LT(vyr_readf(fd, buffer, 64), 0);
  platform::set_read_fault_hook(nullptr);
  EXPECT_EQ(vyr_readf(fd, buffer, 64), 64);
  vyr_closef(fd);
}

TEST_F(FilesTest, LocksBelongToTheDescriptor) {
  write_file(path("k"), "key file");
  int a = vyr_openf(path("k").c_str(), VYR_O_RDWR, 0);
  int b = vyr_openf(path("k").c_str(), VYR_O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(vyr_lockf_write(a), 0);
  EXPECT_FALSE(free_for(b, false));  // a second descriptor of this process is excluded
  int c = vyr_openf(path("k").c_str(), kRead, 0);
  vyr_closef(c);  // closing another descriptor keeps the lock
  EXPECT_FALSE(free_for(b, true));
  EXPECT_EQ(run_in_child([&] { return free_for(b, false) ? 1 : 0; }), 0);
  EXPECT_EQ(vyr_unlockf(a), 0);
  EXPECT_TRUE(free_for(b, true));

  // Read locks share; a write lock waits for them.
  ASSERT_EQ(vyr_lockf_read(a), 0);
  ASSERT_EQ(vyr_lockf_read(b), 0);
  EXPECT_EQ(run_in_child([&] {
              int d = vyr_openf(path("k").c_str(), kRead, 0);
              XOL_CHILD_CHECK(free_for(d, false) && !free_for(d, true));
              return 0;
            }),
            0);
  vyr_unlockf(a);
  vyr_unlockf(b);

  // A child holding the write lock makes a waiting lock block until it lets go.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int child = start_child([&] {
    int d = vyr_openf(path("k").c_str(), VYR_O_RDWR, 0);
    XOL_CHILD_CHECK_EQ(vyr_lockf_write(d), 0);
    char ready = 'r';
    XOL_CHILD_CHECK_EQ(::write(pipe_fds[1], &ready, 1), 1);
    ::usleep(100000);
    vyr_unlockf(d);
    return 0;
  });
  char ready;
  ASSERT_EQ(::read(pipe_fds[0], &ready, 1), 1);
  EXPECT_FALSE(free_for(a, false));
  EXPECT_EQ(vyr_lockf_read(a), 0);  // waits for the child's release
  EXPECT_EQ(wait_child(child), 0);
  vyr_unlockf(a);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  vyr_closef(a);
  vyr_closef(b);
}

TEST_F(FilesTest, APathLongerThanTheRuntimeTakesIsRefused) {
  // A file named by the first 255 characters of each long path: the open must
  // not reach it, however the long path is written.
  std::string folder = dir_.path() + "/";
  folder += std::string(250 - folder.size(), 'd');
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string name = std::string(255 - folder.size() - 1, 'f');
  const std::string cut = folder + "/" + name;  // 255 characters
  write_file(cut, "another file");
  ScopedEnv logical("XOL_LONG_TEST", folder.c_str());
  const std::string tail = name + std::string(40, 'g');
  for (const std::string& path :
       {folder + "/" + tail, "$XOL_LONG_TEST/" + tail, "$XOL_LONG_TEST\\" + tail}) {
    SCOPED_TRACE(path);
    for (int flags : {kRead, kRewrite}) {
      errno = 0;
      EXPECT_EQ(vyr_openf(path.c_str(), flags, 0666), -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
  }
  EXPECT_EQ(read_file(cut), "another file");
  // 255 characters are taken.
  int fd = vyr_openf(cut.c_str(), kRead, 0);
  EXPECT_GE(fd, 0);
  vyr_closef(fd);
}

}  // namespace
}  // namespace xol::test
