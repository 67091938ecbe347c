// Opening and write-locking files with 600 attempts one second apart.  The
// pauses go through the replaceable sleep, so the loops run at once here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/file_io.h"
#include "platform/sleep.h"
#include "tests/support/test_support.h"
#include "vyr.h"
#include "xolsys.h"

namespace {

int pauses = 0;
int64_t paused_microseconds = 0;
std::string create_at_pause_path;
int create_at_pause = -1;

void count_pause(int64_t microseconds) {
  ++pauses;
  paused_microseconds += microseconds;
  if (pauses == create_at_pause) xol::test::write_file(create_at_pause_path, "late");
}

class FileOpen : public ::testing::Test {
 protected:
  FileOpen() {
    pauses = 0;
    paused_microseconds = 0;
    create_at_pause = -1;
    xol::platform::set_sleep_hook(count_pause);
  }
  ~FileOpen() override { xol::platform::set_sleep_hook(nullptr); }
  xol::test::TempDir dir_;
};

// Every flag reaches the open: an exclusive create of an existing file
// fails, of a new one succeeds.  A path of 255 characters fits the buffer; a
// leading $NAME is a file name here, not a logical name.
TEST_F(FileOpen, FlagsAndPathsReachTheOpenAsGiven) {
  constexpr std::int32_t kExclusive = 0x400;
  const std::string existing = dir_.file("there.dat");
  xol::test::write_file(existing, "x");
  int32_t error = 0;
  EXPECT_LT(xol_openf(existing.c_str(), VYR_O_RDWR | VYR_O_CREAT | kExclusive, 0600, &error), 0);
  EXPECT_EQ(error, EEXIST);
  int fd =
      xol_openf(dir_.file("new.dat").c_str(), VYR_O_RDWR | VYR_O_CREAT | kExclusive, 0600, nullptr);
  EXPECT_GE(fd, 0);
  vyr_closef(fd);

  std::string long_path = dir_.path() + "/";
  long_path += std::string(255 - long_path.size(), 'p');
  ASSERT_EQ(long_path.size(), 255u);
  fd = xol_openf(long_path.c_str(), VYR_O_RDWR | VYR_O_CREAT, 0600, nullptr);
  EXPECT_GE(fd, 0);
  vyr_closef(fd);
  EXPECT_LT(xol_openf((long_path + "q").c_str(), VYR_O_RDWR | VYR_O_CREAT, 0600, &error), 0);
  EXPECT_EQ(error, ENAMETOOLONG);

  xol::test::ScopedEnv logical("XOL_TEST_FOLDER", dir_.path().c_str());
  EXPECT_LT(xol_openf("$XOL_TEST_FOLDER/there.dat", VYR_O_RDWR, 0, &error), 0);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(FileOpen, OpenThatSucceedsAtOnceLeavesTheErrorNumber) {
  std::string path = dir_.file("present.dat");
  xol::test::write_file(path, "abc");
  int32_t error = 12345;
  int32_t fd = xol_openf(path.c_str(), VYR_O_RDWR, 0666, &error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(error, 12345);
  EXPECT_EQ(pauses, 0);
  char bytes[3];
  EXPECT_EQ(vyr_readf(fd, bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  vyr_closef(fd);

  // The create flag makes a missing file; a Windows-form path is converted.
  std::string created = dir_.path() + "\\made.dat";
  fd = xol_openf(created.c_str(), VYR_O_RDWR | VYR_O_CREAT, 0600, nullptr);
  ASSERT_GE(fd, 0);
  vyr_closef(fd);
  EXPECT_EQ(::access(dir_.file("made.dat").c_str(), F_OK), 0);
}

TEST_F(FileOpen, MissingFileIsTriedSixHundredTimes) {
  std::string path = dir_.file("missing.dat");
  int32_t error = 0;
  int32_t fd = xol_openf(path.c_str(), VYR_O_RDWR, 0666, &error);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(pauses, 599);
  EXPECT_EQ(paused_microseconds, 599LL * 1000000);

  // A file that appears during the last pause is opened by the 600th attempt.
  create_at_pause_path = path;
  create_at_pause = 599;
  pauses = 0;
  fd = xol_openf(path.c_str(), 0, 0666, &error);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pauses, 599);
  if (fd >= 0) vyr_closef(fd);
}

TEST_F(FileOpen, OverlongPathIsRefusedAtOnce) {
  std::string path = dir_.path() + "/" + std::string(300, 'x');
  int32_t error = 0;
  EXPECT_LT(xol_openf(path.c_str(), VYR_O_RDWR | VYR_O_CREAT, 0666, &error), 0);
  EXPECT_EQ(error, ENAMETOOLONG);
  EXPECT_EQ(pauses, 0);
}

TEST_F(FileOpen, WriteLockCoversBytesZeroTo2147483646) {
  std::string path = dir_.file("locked.dat");
  xol::test::write_file(path, "data");
  int fd = xol_openf(path.c_str(), VYR_O_RDWR, 0666, nullptr);
  ASSERT_GE(fd, 0);
  int32_t error = 777;
  EXPECT_EQ(xol_lockf_write(fd, &error), 0);
  EXPECT_EQ(error, 777);
  // Another descriptor, even of this process, is excluded from the range
  // and may take the byte just past it.
  int other = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(xol::platform::range_lock(other, false, 0, 1, false), 0);
  EXPECT_NE(xol::platform::range_lock(other, true, 2147483646, 1, false), 0);
  EXPECT_EQ(xol::platform::range_lock(other, true, 2147483647, 1, false), 0);
  ::close(other);
  vyr_closef(fd);
}

TEST_F(FileOpen, LockHeldByAnotherProcessIsWaitedForInsideTheAttempt) {
  std::string path = dir_.file("shared.dat");
  std::string released = dir_.file("released");
  xol::test::write_file(path, "data");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int child = xol::test::start_child([&] {
    int fd = ::open(path.c_str(), O_RDWR);
    XOL_CHILD_CHECK(fd >= 0);
    XOL_CHILD_CHECK_EQ(xol::platform::range_lock(fd, true, 100, 10, true), 0);
    char c = 'x';
    XOL_CHILD_CHECK_EQ(::write(ready[1], &c, 1), 1);
    ::usleep(300 * 1000);
    xol::test::write_file(released, "1");
    ::close(fd);  // drops the lock
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int fd = xol_openf(path.c_str(), VYR_O_RDWR, 0666, nullptr);
  ASSERT_GE(fd, 0);
  int32_t error = 0;
  EXPECT_EQ(xol_lockf_write(fd, &error), 0);
  EXPECT_EQ(::access(released.c_str(), F_OK), 0) << "lock taken while the other held it";
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(xol::test::wait_child(child), 0);
  vyr_closef(fd);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileOpen, LockOnClosedDescriptorFailsAfterSixHundredAttempts) {
  int fd = ::open(dir_.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);  // a descriptor number that is not open now
  int32_t error = 0;
  EXPECT_EQ(xol_lockf_write(fd, &error), 8);
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(pauses, 599);
  EXPECT_EQ(paused_microseconds, 599LL * 1000000);
}

}  // namespace
