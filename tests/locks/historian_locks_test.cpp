// The historian locks through the exported interface: lazy opens, the
// repository table and its codes, exclusion and abandonment across processes.
#include "locks/historian_locks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "tests/platform/child_signal.h"
#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::locks {
namespace {

using test::ChildSignal;

// Drives the exported lock functions from the test process and from forked children, and probes by
// name which mutexes exist at each step. The lock state belongs to the process, so the destructor
// closes the repository table and both global mutexes even when a test stopped at a failed
// assertion. A child starts with a copy of its parent's state, which is why some children close it
// before they create or open their own. Pipe signals fix the order of steps between processes.
class HistorianLocksTest : public test::HistorianTest {
 protected:
  ~HistorianLocksTest() override {
    // No test here creates more than 11 repositories, so this count covers whichever table is
    // left. The codes are ignored because a test may have closed everything already.
    xol_close_repositories_mutex(INT32_MAX);
    xol_close_map_table_mutex();
    xol_close_event_queue_mutex();
  }
};

// Closes what it opened before returning, so that the probe itself never keeps a mutex alive.
// After a failed open the null goes to close_mutex too.
bool mutex_exists(const char* name) {
  platform::NamedMutex* mutex = platform::open_mutex(name);
  platform::close_mutex(mutex);
  return mutex != nullptr;
}

// The buffer must fit the longest result: the 23 characters before the index, 11 for -2147483648
// and the terminator make 35.
TEST_F(HistorianLocksTest, RepositoryMutexNames) {
  char name[kRepositoryMutexNameSize];
  archives_mutex_name(0, name);
  EXPECT_STREQ(name, "Global\\XOLArchivesRep0");
  archives_mutex_name(10, name);
  EXPECT_STREQ(name, "Global\\XOLArchivesRep10");
  arc_control_mutex_name(10, name);
  EXPECT_STREQ(name, "Global\\XOLArcControlRep10");
  arc_control_mutex_name(INT32_MAX, name);
  EXPECT_STREQ(name, "Global\\XOLArcControlRep2147483647");
  arc_control_mutex_name(INT32_MIN, name);
  EXPECT_STREQ(name, "Global\\XOLArcControlRep-2147483648");
}

// The map table and the event queue behave alike: a table of both.
struct GlobalLock {
  const char* name;
  StatusCode (*create)();
  StatusCode (*open)();
  StatusCode (*close)();
  StatusCode (*lock)();
  StatusCode (*lock2)(ModuleId);
  StatusCode (*unlock)();
};
const GlobalLock kGlobalLocks[] = {
    {"Global\\XOLMapTableMutex", xol_create_map_table_mutex, xol_open_map_table_mutex,
     xol_close_map_table_mutex, xol_lock_map_table, xol_lock_map_table2, xol_unlock_map_table},
    {"Global\\XOLEventQueueMutex", xol_create_event_queue_mutex, xol_open_event_queue_mutex,
     xol_close_event_queue_mutex, xol_lock_event_queue, xol_lock_event_queue2,
     xol_unlock_event_queue},
};

// Takes each lock through a whole life. The order matters: the same call gives a different code
// before the create, while the slot is filled and after the close.
TEST_F(HistorianLocksTest, GlobalLocksOpenCreateLockAndClose) {
  for (const GlobalLock& g : kGlobalLocks) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.lock(), -2516);
    EXPECT_EQ(g.lock2(1000), -2516);
    EXPECT_EQ(g.unlock(), -2516);
    EXPECT_EQ(g.close(), -2516);
    // Unlike the calls above, which fail for want of a handle, an open looks for the name and
    // finds that nobody has created it.
    EXPECT_EQ(g.open(), -2518);
    ASSERT_EQ(g.create(), 0);
    EXPECT_TRUE(mutex_exists(g.name));
    // The slot already holds a handle, and create and open each have their own code for that.
    EXPECT_EQ(g.create(), -2523);
    EXPECT_EQ(g.open(), -2514);
    EXPECT_EQ(g.lock(), 0);
    EXPECT_EQ(g.lock2(1074), 0);
    // The same thread locked twice, by lock and by lock2, so it takes two unlocks to let go.
    EXPECT_EQ(g.unlock(), 0);
    EXPECT_EQ(g.unlock(), 0);
    EXPECT_EQ(g.close(), 0);
    EXPECT_FALSE(mutex_exists(g.name));
  }
}

TEST_F(HistorianLocksTest, AttachedProcessWaitsForTheServersHolder) {
  ASSERT_EQ(xol_create_map_table_mutex(), 0);
  ASSERT_EQ(xol_lock_map_table(), 0);
  ChildSignal locked;
  int child = test::start_child([&] {
    // The child inherits a filled slot, and an open on that would return -2514 instead of
    // attaching by name.
    XOL_CHILD_CHECK_EQ(xol_close_map_table_mutex(), 0);
    XOL_CHILD_CHECK_EQ(xol_open_map_table_mutex(), 0);
    XOL_CHILD_CHECK_EQ(xol_lock_map_table2(1001), 0);
    locked.send();
    return xol_unlock_map_table();
  });
  // The byte is sent only after the child has the lock, so silence here means that it is still
  // waiting.
  EXPECT_FALSE(locked.wait(200));
  EXPECT_EQ(xol_unlock_map_table(), 0);
  EXPECT_TRUE(locked.wait());
  EXPECT_EQ(test::wait_child(child), 0);
}

TEST_F(HistorianLocksTest, RepositoryTableCodes) {
  EXPECT_EQ(xolsys_lock_archives(0), -2516);
  EXPECT_EQ(xol_lock_arc_control(0), -2516);
  EXPECT_EQ(xolsys_unlock_archives(0), -2516);
  EXPECT_EQ(xol_unlock_arc_control(0), -2516);
  // A negative index is refused as such even without a table, where index 0 gets -2516.
  EXPECT_EQ(xolsys_lock_archives(-1), -2533);
  // A refused count leaves no table behind, or the valid create below would return -2523.
  EXPECT_EQ(xol_create_repositories_mutex(1, 0), -2522);
  EXPECT_EQ(xol_create_repositories_mutex(1, -4), -2522);
  ASSERT_EQ(xol_create_repositories_mutex(1, 3), 0);
  EXPECT_EQ(xol_create_repositories_mutex(1, 3), -2523);
  EXPECT_EQ(xol_create_repositories_mutex(0, 3), -2523);
  // With three repositories the valid indexes are 0 to 2, so 3 is the first one past the end.
  for (int32_t index : {-1, 3, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(xol_lock_arc_control(index), -2533);
    EXPECT_EQ(xol_unlock_arc_control(index), -2533);
    EXPECT_EQ(xolsys_lock_archives(index), -2533);
    EXPECT_EQ(xolsys_lock_archives2(index, 1000), -2533);
    EXPECT_EQ(xolsys_unlock_archives(index), -2533);
  }
  // Nothing opened yet: unlocks find empty slots.
  EXPECT_EQ(xolsys_unlock_archives(2), -2516);
  EXPECT_EQ(xol_unlock_arc_control(2), -2516);
  EXPECT_EQ(xol_close_repositories_mutex(0), 0);  // a count of 0 keeps the table
  EXPECT_EQ(xol_create_repositories_mutex(1, 3), -2523);
  EXPECT_EQ(xol_close_repositories_mutex(3), 0);
  EXPECT_EQ(xolsys_lock_archives(0), -2516);
  // Closing without a table still returns 0, whereas closing a global mutex that is not open
  // returns -2516.
  EXPECT_EQ(xol_close_repositories_mutex(3), 0);
}

TEST_F(HistorianLocksTest, RepositoryMutexesOpenOnFirstLock) {
  // With 1 as the first argument only the table is made; the servers in these tests pass 0, which
  // creates the mutexes themselves.
  ASSERT_EQ(xol_create_repositories_mutex(1, 3), 0);
  for (int i = 0; i < 3; ++i) {
    char name[kRepositoryMutexNameSize];
    archives_mutex_name(i, name);
    EXPECT_FALSE(mutex_exists(name));
  }
  // No server yet: the open fails, and the next lock tries again.
  EXPECT_EQ(xolsys_lock_archives(2), -2529);
  EXPECT_EQ(xolsys_lock_archives2(2, 1003), -2529);
  // The two kinds of mutex report a failed first open with different codes.
  EXPECT_EQ(xol_lock_arc_control(2), -2525);

  ChildSignal made, done;
  // The server has to close the inherited table first, since a create on top of it would return
  // -2523.
  int server = test::start_child([&] {
    // the inherited table
    XOL_CHILD_CHECK_EQ(xol_close_repositories_mutex(3), 0);
    XOL_CHILD_CHECK_EQ(xol_create_repositories_mutex(0, 3), 0);
    made.send();
    // Keeps the server's handles open until the parent has its own; if they closed earlier, the
    // names would be gone before the first lock.
    done.wait();
    return xol_close_repositories_mutex(3);
  });
  ASSERT_TRUE(made.wait());
  // This lock opens the mutex and fills the slot; the next one nests on the same thread, hence two
  // unlocks.
  EXPECT_EQ(xolsys_lock_archives(2), 0);
  EXPECT_EQ(xolsys_lock_archives2(2, 1003), 0);
  EXPECT_EQ(xolsys_unlock_archives(2), 0);
  EXPECT_EQ(xolsys_unlock_archives(2), 0);
  EXPECT_EQ(xol_lock_arc_control(2), 0);
  EXPECT_EQ(xol_unlock_arc_control(2), 0);
  EXPECT_EQ(xolsys_unlock_archives(1), -2516);  // repository 1 was never opened here
  done.send();
  // Only after the server has exited do the checks below show what this process alone keeps open.
  EXPECT_EQ(test::wait_child(server), 0);
  // The opened mutexes stay open after the server closed its handles.
  EXPECT_TRUE(mutex_exists("Global\\XOLArchivesRep2"));
  EXPECT_FALSE(mutex_exists("Global\\XOLArchivesRep1"));
  EXPECT_EQ(xol_close_repositories_mutex(3), 0);
  EXPECT_FALSE(mutex_exists("Global\\XOLArchivesRep2"));
}

// Eleven repositories give the indexes 0 to 10, so a name with a two-digit index is covered, and
// 11 must not exist.
TEST_F(HistorianLocksTest, ServerCreatesEveryRepositoryMutex) {
  ASSERT_EQ(xol_create_repositories_mutex(0, 11), 0);
  EXPECT_TRUE(mutex_exists("Global\\XOLArcControlRep10"));
  EXPECT_TRUE(mutex_exists("Global\\XOLArchivesRep10"));
  EXPECT_TRUE(mutex_exists("Global\\XOLArchivesRep0"));
  EXPECT_FALSE(mutex_exists("Global\\XOLArchivesRep11"));
  EXPECT_EQ(xolsys_lock_archives(10), 0);
  EXPECT_EQ(xolsys_unlock_archives(10), 0);
  EXPECT_EQ(xol_close_repositories_mutex(11), 0);
  EXPECT_FALSE(mutex_exists("Global\\XOLArchivesRep10"));
}

TEST_F(HistorianLocksTest, FailedCreateClosesWhatWasMade) {
  // Refuses a single name in the middle of the range, so that the create fails with some mutexes
  // already made.
  platform::set_mutex_create_fault_hook(
      [](const char* name) { return std::strcmp(name, "Global\\XOLArchivesRep1") == 0; });
  EXPECT_EQ(xol_create_repositories_mutex(0, 3), -2524);
  // The hook has to go before the last create, which uses the refused name again and must succeed.
  platform::set_mutex_create_fault_hook(nullptr);
  for (const char* name : {"Global\\XOLArcControlRep0", "Global\\XOLArchivesRep0",
                           "Global\\XOLArcControlRep1", "Global\\XOLArchivesRep1"}) {
    EXPECT_FALSE(mutex_exists(name)) << name;
  }
  EXPECT_EQ(xolsys_lock_archives(0), -2516);  // the table is gone
  EXPECT_EQ(xol_create_repositories_mutex(0, 3), 0);
}

TEST_F(HistorianLocksTest, ArchivesLockExcludesAndPassesOnFromAKilledHolder) {
  ASSERT_EQ(xol_create_repositories_mutex(0, 2), 0);
  ChildSignal locked;
  int holder = test::start_child([&] {
    XOL_CHILD_CHECK_EQ(xolsys_lock_archives2(1, 1010), 0);
    locked.send();
    ::pause();
    return 0;
  });
  // Without this wait the second child could take the lock before the holder does.
  ASSERT_TRUE(locked.wait());
  ChildSignal waiter_locked;
  int waiter = test::start_child([&] {
    // Taking over from a dead holder returns a plain 0; the caller is not told that the mutex was
    // abandoned.
    XOL_CHILD_CHECK_EQ(xolsys_lock_archives(1), 0);
    waiter_locked.send();
    return xolsys_unlock_archives(1);
  });
  EXPECT_FALSE(waiter_locked.wait(200));
  ::kill(holder, SIGKILL);
  test::wait_child(holder);
  EXPECT_TRUE(waiter_locked.wait());
  EXPECT_EQ(test::wait_child(waiter), 0);
  // A further lock and unlock from a third process shows that the takeover left the mutex usable.
  EXPECT_EQ(xolsys_lock_archives(1), 0);
  EXPECT_EQ(xolsys_unlock_archives(1), 0);
}

TEST_F(HistorianLocksTest, ThreadsTakingTheFirstLockTogetherOpenItOnce) {
  ChildSignal made, done;
  // One server keeps the mutexes alive through all rounds, so each round tests only the opening.
  int server = test::start_child([&] {
    XOL_CHILD_CHECK_EQ(xol_create_repositories_mutex(0, 1), 0);
    made.send();
    done.wait();
    return xol_close_repositories_mutex(1);
  });
  ASSERT_TRUE(made.wait());
  for (int round = 0; round < 20; ++round) {
    // A new table has empty slots, so the threads of every round compete for the first open again.
    ASSERT_EQ(xol_create_repositories_mutex(1, 1), 0);
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // The threads spin until all eight exist, which makes their first locks overlap as closely
        // as possible.
        while (!go.load()) {
        }
        // The unlock is tried only after a successful lock, so a thread adds at most one failure
        // for each kind of mutex.
        if (xolsys_lock_archives(0) != 0 || xolsys_unlock_archives(0) != 0) ++failures;
        if (xol_lock_arc_control(0) != 0 || xol_unlock_arc_control(0) != 0) ++failures;
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(xol_close_repositories_mutex(1), 0);
  }
  done.send();
  EXPECT_EQ(test::wait_child(server), 0);
  // A second handle opened by a losing thread would have kept them alive.
  EXPECT_FALSE(mutex_exists("Global\\XOLArchivesRep0"));
  EXPECT_FALSE(mutex_exists("Global\\XOLArcControlRep0"));
}

}  // namespace
}  // namespace xol::locks
