// Security attributes and the named-mutex primitives on their slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "locks/mutex_primitives.h"
#include "platform/access.h"
#include "platform/named_mutex.h"
#include "tests/platform/child_signal.h"
#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::locks {
namespace {

using test::ChildSignal;

// Checks the layer that the locks are built on: security attributes, and slots that hold at most
// one mutex handle. Create and open fill an empty slot and close empties it, while wait and
// release work on the handle itself. The tests look at the slot as well as the code, because a
// refused call must leave the handle as it was. Forked children with slots of their own, and in
// one test a second thread, stand for the other users of a mutex.
class PrimitivesTest : public test::HistorianTest {};

TEST_F(PrimitivesTest, SecurityAttributesAreFilledAndFreedOnce) {
  // The odd starting values show that the create overwrites the length and the inherit flag.
  SecurityAttributes attributes{99, nullptr, 7};
  ASSERT_EQ(xol_create_sec_attr(&attributes), 0);
  EXPECT_EQ(attributes.nLength, sizeof(SecurityAttributes));
  EXPECT_EQ(attributes.bInheritHandle, 0);
  auto* descriptor = static_cast<platform::SecurityDescriptor*>(attributes.lpSecurityDescriptor);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->revision, 1u);
  EXPECT_EQ(descriptor->group, ::getegid());
  EXPECT_EQ(xol_free_sec_attr(&attributes), 0);
  EXPECT_EQ(attributes.lpSecurityDescriptor, nullptr);
  // The first free set the pointer to null, so the second finds nothing to free and reports it.
  EXPECT_EQ(xol_free_sec_attr(&attributes), -2503);
  EXPECT_EQ(xol_create_sec_attr(nullptr), -2503);
  EXPECT_EQ(xol_free_sec_attr(nullptr), -2503);
}

TEST_F(PrimitivesTest, UnresolvableHistorianGroupCannotBuildTheAccessList) {
  test::ScopedEnv group("XOL_HISTORIAN_GROUP", "xol-no-such-group");
  SecurityAttributes attributes{0, nullptr, 0};
  EXPECT_EQ(xol_create_sec_attr(&attributes), -2502);
  EXPECT_EQ(attributes.lpSecurityDescriptor, nullptr);
  MutexSlot slot;
  // Creating a mutex needs the access list first, so the same code comes through and no handle is
  // made.
  EXPECT_EQ(create_named_mutex(&slot, "Global\\XOLTest"), -2502);
  EXPECT_EQ(slot.handle, nullptr);
}

TEST_F(PrimitivesTest, SlotsRefuseASecondHandleAndEmptySlotsHaveNone) {
  MutexSlot slot;
  EXPECT_EQ(open_named_mutex(&slot, "Global\\XOLTest"), -2518);
  EXPECT_EQ(slot.handle, nullptr);
  EXPECT_EQ(close_named_mutex(&slot), -2516);
  EXPECT_EQ(wait_named_mutex(slot.handle), -2516);
  EXPECT_EQ(release_named_mutex(slot.handle), -2516);

  ASSERT_EQ(create_named_mutex(&slot, "Global\\XOLTest"), 0);
  MutexHandle first = slot.handle;
  // A filled slot refuses both calls, each with its own code, and keeps its first handle;
  // replacing it would lose the only reference to the open mutex.
  EXPECT_EQ(create_named_mutex(&slot, "Global\\XOLTest"), -2523);
  EXPECT_EQ(open_named_mutex(&slot, "Global\\XOLTest"), -2514);
  EXPECT_EQ(slot.handle, first);
  EXPECT_EQ(wait_named_mutex(slot.handle), 0);
  EXPECT_EQ(wait_named_mutex(slot.handle), 0);
  EXPECT_EQ(release_named_mutex(slot.handle), 0);
  EXPECT_EQ(release_named_mutex(slot.handle), 0);
  EXPECT_EQ(release_named_mutex(slot.handle), 0);  // not owned: still 0

  // The limit of one handle applies to the slot, not to the process: a second slot may open the
  // same name.
  MutexSlot other;
  ASSERT_EQ(open_named_mutex(&other, "Global\\XOLTest"), 0);
  EXPECT_EQ(close_named_mutex(&other), 0);
  EXPECT_EQ(other.handle, nullptr);
  EXPECT_EQ(close_named_mutex(&slot), 0);
  // Both handles are closed by now, so the name no longer exists.
  EXPECT_EQ(open_named_mutex(&other, "Global\\XOLTest"), -2518);
}

TEST_F(PrimitivesTest, CreateOfAMutexAnotherProcessMadeIsThatMutex) {
  ChildSignal made, locked, release;
  int creator = test::start_child([&] {
    MutexSlot slot;
    XOL_CHILD_CHECK_EQ(create_named_mutex(&slot, "Global\\XOLTest"), 0);
    made.send();
    release.wait();
    return close_named_mutex(&slot);
  });
  ASSERT_TRUE(made.wait());
  MutexSlot slot;
  // Returns 0 although the name exists already; the caller cannot tell from the code who made the
  // mutex.
  ASSERT_EQ(create_named_mutex(&slot, "Global\\XOLTest"), 0);
  ASSERT_EQ(wait_named_mutex(slot.handle), 0);
  int locker = test::start_child([&] {
    MutexSlot mine;
    // Opens by name in a slot of its own, so being blocked proves that the parent's create joined
    // the existing mutex.
    XOL_CHILD_CHECK_EQ(open_named_mutex(&mine, "Global\\XOLTest"), 0);
    wait_named_mutex(mine.handle);
    locked.send();
    return release_named_mutex(mine.handle);
  });
  EXPECT_FALSE(locked.wait(200));
  // The creator closes and exits while the parent owns the mutex, which must survive on the
  // parent's handle.
  release.send();
  EXPECT_EQ(test::wait_child(creator), 0);
  EXPECT_EQ(release_named_mutex(slot.handle), 0);
  EXPECT_TRUE(locked.wait());
  EXPECT_EQ(test::wait_child(locker), 0);
  EXPECT_EQ(close_named_mutex(&slot), 0);
}

// A release by a thread that does not own the mutex still returns 0, as
// the design has it, but says so in the message log, once per mutex.
TEST_F(PrimitivesTest, ARefusedReleaseIsLoggedOnce) {
  MutexSlot slot;
  ASSERT_EQ(create_named_mutex(&slot, "Global\\XOLLogged"), 0);
  ASSERT_EQ(wait_named_mutex(slot.handle), 0);
  // Ownership belongs to a thread, so a second thread of the same process is enough for a refused
  // release.
  std::thread other([&] {
    EXPECT_EQ(release_named_mutex(slot.handle), 0);
    EXPECT_EQ(release_named_mutex(slot.handle), 0);
  });
  other.join();
  EXPECT_EQ(release_named_mutex(slot.handle), 0);  // the owner's own release works
  const std::string log = test::read_file(data_dir() + "/message.log");
  EXPECT_NE(log.find("release of mutex /xol." + instance() + ".XOLLogged failed"),
            std::string::npos)
      << log;
  // The first and the last match are at the same place, so two refused releases wrote a single
  // message.
  EXPECT_EQ(log.find("release of mutex"), log.rfind("release of mutex")) << log;
  EXPECT_EQ(close_named_mutex(&slot), 0);
}

TEST_F(PrimitivesTest, RefusedCreateLeavesTheSlotEmpty) {
  // Refuses every name, so the failure comes from the mutex itself and not from the access list,
  // which has the code -2502.
  platform::set_mutex_create_fault_hook([](const char*) { return true; });
  MutexSlot slot;
  EXPECT_EQ(create_named_mutex(&slot, "Global\\XOLTest"), -2517);
  platform::set_mutex_create_fault_hook(nullptr);
  EXPECT_EQ(slot.handle, nullptr);
}

}  // namespace
}  // namespace xol::locks
