// Temporaries are held by their maker, and the hold is seen from another PID
// namespace, where the pid in a temporary's name means nothing.
#include "platform/temporaries.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_io.h"
#include "tests/platform/child_signal.h"
#include "tests/support/test_support.h"

namespace xol::platform {
namespace {

using test::ChildSignal;
using test::run_in_child;

TEST(Temporaries, HeldUntilTheirMakerLetsGo) {
  test::TempDir dir;
  const std::string target = dir.file("config.dat");
  std::string name;
  const int fd = make_temporary(target, &name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(name.rfind(target + "." + std::to_string(::getpid()) + ".", 0), 0u) << name;
  EXPECT_TRUE(temporary_held(name));
  EXPECT_EQ(run_in_child([&] { return temporary_held(name) ? 0 : 1; }), 0);
  ::close(fd);
  EXPECT_FALSE(temporary_held(name));  // a leftover now
  ::unlink(name.c_str());
  EXPECT_FALSE(temporary_held(name));  // and gone
}

// Runs body in a grandchild that is the first process of a new PID
// namespace; its exit status, or -1 when the system does not allow one.
int run_in_new_pid_namespace(const std::function<int()>& body) {
  return run_in_child([&] {
    XOL_CHILD_CHECK_EQ(::unshare(CLONE_NEWPID), 0);
    const pid_t first = ::fork();
    if (first == 0) std::_Exit(body());
    int status = 0;
    XOL_CHILD_CHECK(first >= 0);
    XOL_CHILD_CHECK_EQ(::waitpid(first, &status, 0), first);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 202;
  });
}

TEST(Temporaries, TheHoldIsSeenAcrossPidNamespaces) {
  test::TempDir dir;
  const std::string target = dir.file("XOLPOINTSHARE.dat");
  // Ours, seen from a namespace where our pid is no process, or another one.
  std::string ours;
  const int fd = make_temporary(target, &ours);
  ASSERT_GE(fd, 0);
  const int seen = run_in_new_pid_namespace([&] {
    XOL_CHILD_CHECK_EQ(::getpid(), 1);
    XOL_CHILD_CHECK(temporary_held(ours));
    return 0;
  });
  if (seen == 200) GTEST_SKIP() << "this system allows no new PID namespace here";
  EXPECT_EQ(seen, 0);
  ::close(fd);
  ::unlink(ours.c_str());

  // Theirs, made as pid 1 of the other namespace, seen from here.
  ChildSignal made, release;
  const pid_t maker = ::fork();
  if (maker == 0) {
    std::_Exit(run_in_new_pid_namespace([&] {
      std::string theirs;
      XOL_CHILD_CHECK(make_temporary(target, &theirs) >= 0);
      made.send();
      XOL_CHILD_CHECK(release.wait());
      return 0;
    }));
  }
  ASSERT_TRUE(made.wait());
  const std::string theirs = target + ".1.";
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().string().rfind(theirs, 0) == 0) found = entry.path().string();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(temporary_held(found));
  release.send();
  EXPECT_EQ(test::wait_child(maker), 0);
  EXPECT_FALSE(temporary_held(found));  // its maker has gone: a leftover
}

// A rewrite run in another PID namespace, where our pid names no process,
// leaves the temporary of our rewrite in progress alone.
TEST(Temporaries, ARewriteInAnotherPidNamespaceLeavesOursAlone) {
  test::TempDir dir;
  const std::string target = dir.file("config.dat");
  FileRewrite ours(target.c_str());
  ASSERT_GE(ours.fd(), 0);
  ASSERT_EQ(::write(ours.fd(), "ours", 4), 4);
  const int theirs = run_in_new_pid_namespace([&] {
    FileRewrite other(target.c_str());
    XOL_CHILD_CHECK(other.fd() >= 0);
    XOL_CHILD_CHECK_EQ(::write(other.fd(), "theirs", 6), 6);
    XOL_CHILD_CHECK(other.commit());
    return 0;
  });
  if (theirs == 200) GTEST_SKIP() << "this system allows no new PID namespace here";
  ASSERT_EQ(theirs, 0);
  EXPECT_TRUE(ours.commit());
  EXPECT_EQ(test::read_file(target), "ours");
}

}  // namespace
}  // namespace xol::platform
