// Named mappings and mutexes with real processes: lifetime (last close, exit
// and SIGKILL), instances, access rights, and the mutex's ownership rules.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/access.h"
#include "platform/instance.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "tests/platform/child_signal.h"
#include "tests/support/test_support.h"

namespace xol::platform {
namespace {

using test::ChildSignal;
using test::run_in_child;
using test::start_child;
using test::wait_child;

// Checks that named mappings and mutexes live as long as something holds them, with forked
// children that close, exit or are killed at chosen points. Names are turned into POSIX names that
// carry the instance, and the tests look at the files in /dev/shm, the instance's lock file among
// them, to tell an object that is gone from one that is merely stale. The mutex tests add the
// rules of ownership: nesting, refused unlocks and passing on from a dead owner. Pipe signals
// order the steps between processes.
constexpr const char* kName = "Global\\XOLTestObject";

// The POSIX name brings its own leading slash. A refused name is empty and would give /dev/shm
// itself, so this is only of use for valid names.
std::string shm_file(const char* name) { return "/dev/shm" + object_posix_name(name); }
// Looks at the file without opening the object, because open_mapping removes a stale object and
// would change what is being checked.
bool shm_exists(const char* name) {
  struct stat st;
  return ::stat(shm_file(name).c_str(), &st) == 0;
}

class NamedObjectTest : public test::HistorianTest {};

TEST_F(NamedObjectTest, NamesLiveInsideTheInstance) {
  EXPECT_EQ(object_posix_name("Global\\XOLSharedMemory"),
            "/xol." + instance() + ".XOLSharedMemory");
  // After the prefix is dropped, both kinds of slash become underscores, since a POSIX object name
  // may have no slash but the first.
  EXPECT_EQ(object_posix_name("Global\\a/b\\c"), "/xol." + instance() + ".a_b_c");
  EXPECT_EQ(object_posix_name("Global\\"), "");
  // Too long for a Linux file name, which holds 255 bytes at most; the answer is an empty name,
  // not a shortened one that could match another object.
  EXPECT_EQ(object_posix_name(std::string(300, 'x').c_str()), "");
  {
    test::ScopedEnv unset("XOL_INSTANCE", nullptr);
    EXPECT_EQ(object_posix_name("Global\\X"), "/xol.default.X");
  }
  // Names outside the alphabet are refused, never folded into another one.
  for (const char* bad : {"a/b", "a.14", "a\n", "..", "a b", "\xc3\xa9"}) {
    // If a/b were turned into a_b, two differently named instances would share their objects.
    test::ScopedEnv odd("XOL_INSTANCE", bad);
    EXPECT_EQ(instance_name(), "") << bad;
    EXPECT_EQ(object_posix_name("Global\\X"), "") << bad;
    EXPECT_EQ(create_mapping(kName, 4096, nullptr, nullptr), nullptr) << bad;
  }
  // The limit is 64 characters: 65 are refused and 64 accepted.
  EXPECT_FALSE(instance_name_valid(std::string(65, 'a').c_str()));
  EXPECT_TRUE(instance_name_valid(std::string(64, 'a').c_str()));
  EXPECT_TRUE(instance_name_valid("Hist-2_b"));
}

TEST_F(NamedObjectTest, CreateOfAnExistingNameHandsBackTheSameObject) {
  // Starts as true so that the check below proves the create wrote false.
  bool existed = true;
  NamedMapping* first = create_mapping(kName, 8192, nullptr, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);
  // The size asked for counts only when the object is new; here the 100 is ignored and the mapping
  // keeps its 8192 bytes.
  NamedMapping* second = create_mapping(kName, 100, nullptr, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(mapping_size(second), 8192u);

  // A length of 0 maps everything from the offset to the end, so byte 8191 can be reached.
  auto* a = static_cast<char*>(map_view(first, 0, 0));
  auto* b = static_cast<char*>(map_view(second, 0, 8192));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a[8191], 0);  // zero-filled
  a[8191] = 'z';
  EXPECT_EQ(b[8191], 'z');
  EXPECT_TRUE(unmap_view(a, 8192));
  EXPECT_TRUE(unmap_view(b, 8192));
  // Views hold the object as well as handles do, so the name is gone only after two unmaps and two
  // closes.
  close_mapping(second);
  close_mapping(first);
  EXPECT_EQ(open_mapping(kName), nullptr);
}

TEST_F(NamedObjectTest, ViewsStayInsideTheObject) {
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  // One byte more than the object has.
  EXPECT_EQ(map_view(mapping, 0, 4097), nullptr);
  // A length of 0 means the rest of the object, and from offset 4096 of 4096 there is no rest.
  EXPECT_EQ(map_view(mapping, 4096, 0), nullptr);
  EXPECT_EQ(map_view(nullptr, 0, 0), nullptr);
  EXPECT_FALSE(unmap_view(nullptr, 4096));
  close_mapping(mapping);
  EXPECT_EQ(create_mapping(kName, 0, nullptr, nullptr), nullptr);
}

TEST_F(NamedObjectTest, ObjectLivesWhileAnyProcessHoldsIt) {
  ChildSignal created, release;
  int holder = start_child([&] {
    NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
    XOL_CHILD_CHECK(mapping != nullptr);
    created.send();
    release.wait();
    close_mapping(mapping);
    return 0;
  });
  ASSERT_TRUE(created.wait());
  // Opened while the holder is known to be alive; after the release it would be too late to
  // attach.
  NamedMapping* mine = open_mapping(kName);
  ASSERT_NE(mine, nullptr);
  release.send();
  ASSERT_EQ(wait_child(holder), 0);
  // The creator has gone; our handle keeps the object.
  EXPECT_EQ(run_in_child([] { return open_mapping(kName) != nullptr ? 0 : 1; }), 0);
  close_mapping(mine);
  EXPECT_EQ(open_mapping(kName), nullptr);
  EXPECT_FALSE(shm_exists(kName));
}

TEST_F(NamedObjectTest, ObjectGoesWithAHolderThatExitsWithoutClosing) {
  // The child exits with its handle open. The system drops its hold, but nothing removes the file
  // at that moment.
  ASSERT_EQ(run_in_child([] { return create_mapping(kName, 4096, nullptr, nullptr) ? 0 : 1; }), 0);
  EXPECT_EQ(open_mapping(kName), nullptr);
  EXPECT_FALSE(shm_exists(kName));  // the stale object was removed by the open
}

TEST_F(NamedObjectTest, KilledHolderLeavesNothingThatBlocksACreate) {
  ChildSignal ready;
  int holder = start_child([&] {
    NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
    NamedMutex* mutex = create_mutex("Global\\XOLTestMutex", nullptr, nullptr);
    XOL_CHILD_CHECK(mapping != nullptr);
    XOL_CHILD_CHECK(mutex != nullptr);
    // The child owns the mutex when it dies, so neither its handle nor its lock gets any cleanup
    // of its own.
    XOL_CHILD_CHECK_EQ(lock_mutex(mutex), 0);
    ready.send();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  ::kill(holder, SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  // The only holder is dead, so the name counts as absent even though that process never closed
  // it.
  EXPECT_EQ(open_mutex("Global\\XOLTestMutex"), nullptr);
  bool existed = true;
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, &existed);
  ASSERT_NE(mapping, nullptr);
  // The create must start a new object and not join the one left by the dead process.
  EXPECT_FALSE(existed);
  close_mapping(mapping);
}

TEST_F(NamedObjectTest, AViewKeepsTheObjectAfterItsHandleCloses) {
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(map_view(mapping, 0, 0));
  ASSERT_NE(view, nullptr);
  // From here on the view alone keeps the object alive and its name open to others.
  close_mapping(mapping);
  view[0] = 'v';
  EXPECT_EQ(run_in_child([] {
              NamedMapping* other = open_mapping(kName);
              XOL_CHILD_CHECK(other != nullptr);
              auto* seen = static_cast<char*>(map_view(other, 0, 4096));
              XOL_CHILD_CHECK(seen != nullptr && seen[0] == 'v');
              return 0;
            }),
            0);
  // Unmapping the last view lets go of the object, just as closing the last handle would.
  EXPECT_TRUE(unmap_view(view, 4096));
  EXPECT_EQ(open_mapping(kName), nullptr);
}

TEST_F(NamedObjectTest, InstancesDoNotSeeEachOther) {
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  {
    test::ScopedEnv other("XOL_INSTANCE", (instance() + "b").c_str());
    EXPECT_EQ(open_mapping(kName), nullptr);
    bool existed = true;
    // The first instance still has its object open under the same name, yet this create makes a
    // new one.
    NamedMapping* second = create_mapping(kName, 4096, nullptr, &existed);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(existed);
    close_mapping(second);
  }
  close_mapping(mapping);
}

TEST_F(NamedObjectTest, LastCloseLeavesNoFileOfTheInstance) {
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  NamedMutex* mutex = create_mutex("Global\\XOLTestMutex", nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  ASSERT_NE(mutex, nullptr);
  // The lock file has the instance's prefix and no object name; all objects of the instance share
  // it.
  std::string lock_file = "/dev/shm/xol." + instance();
  struct stat st;
  EXPECT_EQ(::stat(lock_file.c_str(), &st), 0);
  close_mapping(mapping);
  EXPECT_EQ(::stat(lock_file.c_str(), &st), 0);  // the mutex is still there
  close_mutex(mutex);
  // The last close of any object, mapping or mutex, takes the lock file with it.
  EXPECT_NE(::stat(lock_file.c_str(), &st), 0);
}

TEST_F(NamedObjectTest, ObjectsAreGroupReadWriteWhateverTheUmask) {
  gid_t nogroup = 65534;
  struct group* entry = ::getgrgid(nogroup);
  if (entry == nullptr) GTEST_SKIP() << "no group 65534";
  if (::geteuid() != 0) GTEST_SKIP() << "giving away a group needs root";
  test::ScopedEnv group("XOL_HISTORIAN_GROUP", entry->gr_name);
  // Under this mask a file created with 0660 would end up as 0600, so the mode has to be set apart
  // from the creation. The mask belongs to the whole process and is put back right after the
  // create.
  mode_t old_mask = ::umask(077);
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  ::umask(old_mask);
  ASSERT_NE(mapping, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(shm_file(kName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, nogroup);
  // The lock file follows the same rule as the objects.
  ASSERT_EQ(::stat(("/dev/shm/xol." + instance()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, nogroup);
  close_mapping(mapping);
}

TEST_F(NamedObjectTest, HistorianGroupSetting) {
  // A value that is not expected back, so that the check below shows the call wrote the group.
  gid_t group = 12345;
  {
    test::ScopedEnv unset("XOL_HISTORIAN_GROUP", nullptr);
    ASSERT_TRUE(resolve_historian_group(&group));
    EXPECT_EQ(group, ::getegid());
  }
  test::ScopedEnv missing("XOL_HISTORIAN_GROUP", "xol-no-such-group");
  EXPECT_FALSE(resolve_historian_group(&group));
  // An unknown group makes the create fail; it does not fall back to the process's own group as an
  // unset variable does.
  EXPECT_EQ(create_mapping(kName, 4096, nullptr, nullptr), nullptr);
}

// Drops to uid/gid 65534 with no supplementary groups; false when not allowed.
bool become_nobody() {
  // The order is essential: once setuid has given up root, the process may no longer change its
  // groups. The first failure stops the chain.
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

TEST_F(NamedObjectTest, AnotherAccountOutsideTheGroupIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another account needs root";
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  NamedMutex* mutex = create_mutex("Global\\XOLTestMutex", nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Runs in a child because the change of account cannot be undone in the test process.
  EXPECT_EQ(run_in_child([] {
              XOL_CHILD_CHECK(become_nobody());
              XOL_CHILD_CHECK_EQ(open_mapping(kName), nullptr);
              XOL_CHILD_CHECK_EQ(open_mutex("Global\\XOLTestMutex"), nullptr);
              bool existed = false;
              // A create on an existing name must not get round the refusal by replacing the
              // object or making a second one.
              XOL_CHILD_CHECK_EQ(create_mapping(kName, 4096, nullptr, &existed), nullptr);
              XOL_CHILD_CHECK_EQ(create_mutex("Global\\XOLTestMutex", nullptr, &existed), nullptr);
              return 0;
            }),
            0);
  close_mutex(mutex);
  close_mapping(mapping);
}

TEST_F(NamedObjectTest, AnotherAccountInsideTheGroupGetsIn) {
  struct group* entry = ::getgrgid(65534);
  if (::geteuid() != 0 || entry == nullptr) GTEST_SKIP() << "needs root and group 65534";
  test::ScopedEnv group("XOL_HISTORIAN_GROUP", entry->gr_name);
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  NamedMutex* mutex = create_mutex("Global\\XOLTestMutex", nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(run_in_child([] {
              // With the supplementary groups dropped, only the group id 65534 gives the child
              // access to the objects.
              XOL_CHILD_CHECK(become_nobody());
              NamedMapping* seen = open_mapping(kName);
              NamedMutex* other = open_mutex("Global\\XOLTestMutex");
              XOL_CHILD_CHECK(seen != nullptr);
              XOL_CHILD_CHECK(other != nullptr);
              // Locking writes to the shared mutex, so this proves write access and not just a
              // successful open.
              XOL_CHILD_CHECK_EQ(lock_mutex(other), 0);
              XOL_CHILD_CHECK_EQ(unlock_mutex(other), 0);
              close_mutex(other);
              close_mapping(seen);
              return 0;
            }),
            0);
  close_mutex(mutex);
  close_mapping(mapping);
}

// ------------------------------------------------------------------ mutexes

constexpr const char* kMutex = "Global\\XOLTestMutex";

// A child that locks the mutex, reports it, and exits having released it.
int start_locker(const ChildSignal& locked) {
  // The byte goes out between lock and unlock: its arrival proves that the child had the mutex,
  // its absence that the child still waits.
  return start_child([&] {
    NamedMutex* mutex = open_mutex(kMutex);
    XOL_CHILD_CHECK(mutex != nullptr);
    XOL_CHILD_CHECK_EQ(lock_mutex(mutex), 0);
    locked.send();
    XOL_CHILD_CHECK_EQ(unlock_mutex(mutex), 0);
    return 0;
  });
}

TEST_F(NamedObjectTest, MutexExcludesOtherProcessesAndIsReentrant) {
  bool existed = true;
  NamedMutex* mutex = create_mutex(kMutex, nullptr, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);
  ASSERT_EQ(lock_mutex(mutex), 0);
  ASSERT_EQ(lock_mutex(mutex), 0);  // the owner locks again without waiting
  ChildSignal locked;
  int child = start_locker(locked);
  EXPECT_FALSE(locked.wait(200));
  // Two locks need two unlocks; this one only lowers the count from 2 to 1.
  ASSERT_EQ(unlock_mutex(mutex), 0);
  EXPECT_FALSE(locked.wait(200));  // still held once
  ASSERT_EQ(unlock_mutex(mutex), 0);
  EXPECT_TRUE(locked.wait());
  EXPECT_EQ(wait_child(child), 0);
  // The third unlock has no lock to match. At this level the refusal is visible, while
  // release_named_mutex returns 0 for it.
  EXPECT_NE(unlock_mutex(mutex), 0);  // not the owner any more
  close_mutex(mutex);
}

TEST_F(NamedObjectTest, MutexCreateOfAnExistingNameIsTheSameMutex) {
  NamedMutex* mutex = create_mutex(kMutex, nullptr, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(lock_mutex(mutex), 0);
  // The child runs while the parent owns the mutex, so it can join the object but not release it.
  EXPECT_EQ(run_in_child([] {
              bool existed = false;
              NamedMutex* again = create_mutex(kMutex, nullptr, &existed);
              XOL_CHILD_CHECK(again != nullptr);
              XOL_CHILD_CHECK(existed);
              // Held by the parent: another thread's unlock is refused.
              XOL_CHILD_CHECK(unlock_mutex(again) != 0);
              return 0;
            }),
            0);
  // The owner's unlock still works, so the refused one in the child changed nothing.
  ASSERT_EQ(unlock_mutex(mutex), 0);
  close_mutex(mutex);
}

TEST_F(NamedObjectTest, MutexOfAKilledOwnerPassesToTheNextWaiter) {
  NamedMutex* mutex = create_mutex(kMutex, nullptr, nullptr);
  ASSERT_NE(mutex, nullptr);
  ChildSignal locked;
  int owner = start_child([&] {
    NamedMutex* mine = open_mutex(kMutex);
    XOL_CHILD_CHECK(mine != nullptr);
    XOL_CHILD_CHECK_EQ(lock_mutex(mine), 0);
    // Locked twice, so that the death leaves a nested count behind.
    XOL_CHILD_CHECK_EQ(lock_mutex(mine), 0);
    locked.send();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(locked.wait());
  ::kill(owner, SIGKILL);
  wait_child(owner);
  // The takeover returns 0 like any other lock.
  EXPECT_EQ(lock_mutex(mutex), 0);
  EXPECT_EQ(unlock_mutex(mutex), 0);
  // Usable as ever afterwards, by others too.
  ChildSignal next;
  // The single unlock above must have been enough. Had the dead owner's count of 2 carried over,
  // this child would wait in vain.
  int child = start_locker(next);
  EXPECT_TRUE(next.wait());
  EXPECT_EQ(wait_child(child), 0);
  close_mutex(mutex);
}

TEST_F(NamedObjectTest, MutexOfAThreadThatExitedPassesOn) {
  NamedMutex* mutex = create_mutex(kMutex, nullptr, nullptr);
  ASSERT_NE(mutex, nullptr);
  int locked = -1;
  // The thread ends without unlocking. Ownership ends with the thread, not with the process, so
  // the main thread can take the mutex at once.
  std::thread([&] { locked = lock_mutex(mutex); }).join();
  ASSERT_EQ(locked, 0);
  EXPECT_EQ(lock_mutex(mutex), 0);
  EXPECT_EQ(unlock_mutex(mutex), 0);
  close_mutex(mutex);
}

TEST_F(NamedObjectTest, MutexOpenRefusesWhatIsNotAMutex) {
  EXPECT_EQ(open_mutex(kMutex), nullptr);
  // Mappings and mutexes share one set of names, so a mapping can occupy the name of a mutex.
  NamedMapping* mapping = create_mapping(kMutex, 4096, nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(open_mutex(kMutex), nullptr);
  // The create refuses as well; setting up a mutex in there would overwrite the bytes of
  // somebody's mapping.
  EXPECT_EQ(create_mutex(kMutex, nullptr, nullptr), nullptr);
  close_mapping(mapping);
}

TEST_F(NamedObjectTest, MutexCreateFaultHook) {
  // The hook gets the name as the caller wrote it, with its prefix.
  set_mutex_create_fault_hook([](const char* name) { return std::strcmp(name, kMutex) == 0; });
  EXPECT_EQ(create_mutex(kMutex, nullptr, nullptr), nullptr);
  NamedMutex* other = create_mutex("Global\\XOLOther", nullptr, nullptr);
  set_mutex_create_fault_hook(nullptr);
  EXPECT_NE(other, nullptr);
  close_mutex(other);
  // With the hook cleared, the refused name can be created, so the failed attempt left nothing in
  // the way.
  NamedMutex* mutex = create_mutex(kMutex, nullptr, nullptr);
  EXPECT_NE(mutex, nullptr);
  close_mutex(mutex);
}

}  // namespace
}  // namespace xol::platform

namespace xol::platform {
namespace {

TEST_F(NamedObjectTest, ClosingAMutexItsThreadStillOwnsBreaksNoOtherMutex) {
  // In a process of its own: the closed mutex stays owned until its thread
  // ends, and only then can it go.
  EXPECT_EQ(test::run_in_child([] {
              NamedMutex* held = create_mutex("Global\\XOLHeld", nullptr, nullptr);
              NamedMutex* first = create_mutex("Global\\XOLFirst", nullptr, nullptr);
              NamedMutex* last = create_mutex("Global\\XOLLast", nullptr, nullptr);
              XOL_CHILD_CHECK(held != nullptr);
              XOL_CHILD_CHECK(first != nullptr);
              XOL_CHILD_CHECK(last != nullptr);
              // The C library chains the robust mutexes a thread owns through
              // the mutexes themselves: a closed one must stay readable while
              // it is owned.
              XOL_CHILD_CHECK_EQ(lock_mutex(first), 0);
              // Locked between the other two, so that the mutex to be closed sits in the middle of
              // the chain.
              XOL_CHILD_CHECK_EQ(lock_mutex(held), 0);
              XOL_CHILD_CHECK_EQ(lock_mutex(last), 0);
              close_mutex(held);  // allowed, as on Windows: the mutex stays owned
              // Taking a neighbour out of the chain touches the links inside the closed mutex, and
              // would fault if its memory had been unmapped.
              XOL_CHILD_CHECK_EQ(unlock_mutex(last), 0);
              XOL_CHILD_CHECK_EQ(unlock_mutex(first), 0);
              // Locking once more uses the chain again after both neighbours have left it.
              XOL_CHILD_CHECK_EQ(lock_mutex(last), 0);
              XOL_CHILD_CHECK_EQ(unlock_mutex(last), 0);
              close_mutex(first);
              close_mutex(last);
              return 0;
            }),
            0);
  // The dead owner's mutex is stale: the next open replaces it, and the
  // last close removes it.
  NamedMutex* again = create_mutex("Global\\XOLHeld", nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(lock_mutex(again), 0);
  EXPECT_EQ(unlock_mutex(again), 0);
  close_mutex(again);
}

}  // namespace
}  // namespace xol::platform

namespace xol::platform {
namespace {

TEST_F(NamedObjectTest, LastCloseSweepsObjectsOfDeadHolders) {
  ASSERT_EQ(run_in_child(
                [] { return create_mapping("Global\\XOLLeft", 4096, nullptr, nullptr) ? 0 : 1; }),
            0);
  EXPECT_TRUE(shm_exists("Global\\XOLLeft"));  // nobody has looked for it yet
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  // This was the last live object of the instance, so its close also clears away what dead
  // processes left under other names.
  close_mapping(mapping);
  EXPECT_FALSE(shm_exists("Global\\XOLLeft"));
  struct stat st;
  EXPECT_NE(::stat(("/dev/shm/xol." + instance()).c_str(), &st), 0);
}

// The instance lock's flock belongs to an open file description that a
// forked child shares.  A child forked while it is held (by another thread:
// the child never runs the holder's destructor) must not keep it once the
// holder lets go, and a child's copy of the holder must not release it.
TEST_F(NamedObjectTest, ForkedChildrenNeitherKeepNorReleaseTheInstanceLock) {
  const std::string lock_file = "/dev/shm/xol." + instance();
  // Opens the file anew because flock conflicts between open file descriptions, even within one
  // process. The attempt does not wait, and closing the descriptor drops a lock it got.
  const auto free_now = [&] {  // whether another description may take the lock
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  // An optional, so that the lock can be released at a chosen point and, in the child, as a
  // separate copy.
  std::optional<InstanceLock> lock;
  lock.emplace();
  ASSERT_TRUE(lock->held());
  ChildSignal done;
  // Forked while the lock is held, this child shares its description until the test is over.
  const int keeper = start_child([&] { return done.wait() ? 0 : 1; });  // keeps the descriptor
  EXPECT_EQ(run_in_child([&] {
              // Destroys the child's copy. An explicit unlock here would act on the shared
              // description and free the parent's lock too, so the child may only close.
              lock.reset();
              return free_now() ? 1 : 0;  // still the parent's
            }),
            0);
  EXPECT_FALSE(free_now());
  // In the parent closing is not enough, as the keeper still has the description open; the lock
  // has to be given up explicitly.
  lock.reset();
  EXPECT_TRUE(free_now()) << "the lock stayed with the forked child";
  // What the next holder in this process gets at once.
  InstanceLock next;
  EXPECT_TRUE(next.held());
  done.send();
  EXPECT_EQ(wait_child(keeper), 0);
  ::unlink(lock_file.c_str());
}

// A handle's shared flock is the open file description's too: a child that
// closes the handle it inherited leaves its parent's object alive, and the
// object goes once both have let go.
TEST_F(NamedObjectTest, AForkedChildsCloseLeavesItsParentsObject) {
  NamedMapping* mapping = create_mapping(kName, 4096, nullptr, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(run_in_child([&] {
              close_mapping(mapping);
              // The parent's handle refers to the same description, so the child's close was not
              // the last one.
              XOL_CHILD_CHECK(shm_exists(kName));
              return 0;
            }),
            0);
  // A second child opens and closes by name: the object is still in use, and this close must not
  // remove it either.
  EXPECT_EQ(run_in_child([] {
              NamedMapping* other = open_mapping(kName);
              XOL_CHILD_CHECK(other != nullptr);
              close_mapping(other);
              return 0;
            }),
            0);
  close_mapping(mapping);
  EXPECT_FALSE(shm_exists(kName));
}

}  // namespace
}  // namespace xol::platform
