// A forked child and its parent's key-file locks and mutexes: the child's
// lock calls on an inherited descriptor leave the parent's lock in place, and
// a fork while other threads are inside key-file calls leaves the child able
// to make its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

using namespace std::chrono_literals;

class KeyFileForkTest : public KeyFileTest {
 protected:
  // Whether a process of its own could take a read lock on the key file now.
  bool others_may_lock() {
    return run_in_child([&] {
             int fd = vyr_openf(path_.c_str(), 0, 0);
             return platform::range_lock(fd, false, 0, 0, false) == 0 ? 1 : 0;
           }) == 1;
  }
  // Waits up to `limit` for a child; -1 (and the child killed) when it hangs.
  static int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};

TEST_F(KeyFileForkTest, AChildsSearchOnAnInheritedDescriptorKeepsTheParentsLock) {
  KeyRecord r = make_record(9, 10, 20, 1);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  for (bool parent_locks : {true, false}) {
    SCOPED_TRACE(parent_locks ? "parent holds the write lock" : "parent holds no lock");
    if (parent_locks) {
      ASSERT_EQ(vyr_lockf_write(fd_), 0);
      // A change under the lock holds the change counter odd until the
      // unlock: the child's search cannot answer without the lock.
      ASSERT_EQ(xol_btree_update_lock(fd_, &r, &r), 0);
    }
    const int child = start_child([&] {
      KeyRecord found{};
      Timestamp at = r.start;
      return xol_btree_search(fd_, r.id, &at, &found) == SEARCH_FOUND && same_bytes(found, r) ? 0
                                                                                              : 1;
    });
    if (parent_locks) {
      // The child waits for the parent's lock like any other process; the
      // lock stays the parent's, exclusive.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(others_may_lock());
      EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child did not wait for the lock";
      ASSERT_EQ(vyr_unlockf(fd_), 0);
    }
    EXPECT_EQ(wait_bounded(child, 10s), 0);
    EXPECT_TRUE(others_may_lock());
  }
  // The parent's descriptor goes on as before: its changes and locks work.
  ASSERT_EQ(vyr_lockf_write(fd_), 0);
  const int child = start_child([&] {
    KeyRecord again = make_record(9, 30, 40, 2);
    // A child change on the inherited descriptor waits too, then lands.
    return xol_btree_insert(fd_, &again);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(others_may_lock());
  ASSERT_EQ(vyr_unlockf(fd_), 0);
  EXPECT_EQ(wait_bounded(child, 10s), 0);
  EXPECT_EQ(checked_records().size(), 2u);
}

TEST_F(KeyFileForkTest, AChildThatMayNotReopenTheFileLocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  KeyRecord r = make_record(9, 10, 20, 1);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  ASSERT_EQ(vyr_lockf_write(fd_), 0);
  // A change under the lock holds the change counter odd: the child's search
  // cannot answer without the lock.
  ASSERT_EQ(xol_btree_update_lock(fd_, &r, &r), 0);
  const ChildExit outcome = run_in_child([&] {
    const uid_t other = 46101;
    XOL_CHILD_CHECK_EQ(::setresuid(other, other, other), 0);
    KeyRecord found{};
    Timestamp at = r.start;
    XOL_CHILD_CHECK_EQ(xol_btree_search(fd_, r.id, &at, &found), SEARCH_READ_FAILED);
    XOL_CHILD_CHECK(platform::take_last_reason().find("inherited") != std::string::npos);
    // Nor may it release the parent's lock.
    XOL_CHILD_CHECK(vyr_unlockf(fd_) != 0);
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(others_may_lock());
  ASSERT_EQ(vyr_unlockf(fd_), 0);
}

TEST_F(KeyFileForkTest, AForkWhileThreadsSearchLeavesTheChildAbleToSearch) {
  KeyRecord r = make_record(4, 10, 20, 1);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> searchers;
  searchers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&] {
      while (!stop.load()) {
        // A descriptor of its own each time: the key-file table is entered
        // and left on every open and close.
        int fd = vyr_openf(path_.c_str(), 0, 0);
        KeyRecord found{};
        Timestamp at = r.start;
        xol_btree_search(fd, r.id, &at, &found);
        vyr_closef(fd);
      }
    });
  }
  int hung = 0, failed = 0;
  for (int i = 0; i < 600; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int fd = vyr_openf(path_.c_str(), 0, 0);
      KeyRecord found{};
      Timestamp at = r.start;
      ::_exit(xol_btree_search(fd, r.id, &at, &found) == SEARCH_FOUND ? 0 : 1);
    }
    const int status = wait_bounded(pid, 5s);
    hung += status == -1;
    failed += status > 0;
  }
  stop = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace xol::test
