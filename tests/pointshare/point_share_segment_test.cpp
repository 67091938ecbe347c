// The point-share segment: creation and layout, open, map, unmap and close,
// their codes, and the share seen from other processes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "pointshare/process_share.h"
#include "tests/support/test_support.h"
#include "vyr.h"
#include "xolsys.h"

namespace {

namespace ps = xol::pointshare;

// Each test runs in an instance of its own and leaves this process closed.
class PointShareSegment : public xol::test::HistorianTest {
 protected:
  ~PointShareSegment() override {
    void* none = nullptr;
    xol_close_point_share(0, &none);
  }
};

// A child forked before this process touched the point share, so it holds
// nothing of it; it runs `body` once the parent writes to the pipe.
class WaitingChild {
 public:
  explicit WaitingChild(const std::function<int()>& body) {
    EXPECT_EQ(::pipe(go_), 0);
    pid_ = xol::test::start_child([this, body] {
      char c;
      XOL_CHILD_CHECK_EQ(::read(go_[0], &c, 1), 1);
      return body();
    });
  }
  // Lets the child run and returns its exit status.
  xol::test::ChildExit run() {
    char c = 'g';
    EXPECT_EQ(::write(go_[1], &c, 1), 1);
    xol::test::ChildExit status = xol::test::wait_child(pid_);
    ::close(go_[0]);
    ::close(go_[1]);
    return status;
  }

 private:
  int go_[2];
  int pid_;
};

std::vector<int32_t> words_of(const void* view, std::size_t bytes) {
  std::vector<int32_t> words(bytes / 4);
  std::memcpy(words.data(), view, bytes);
  return words;
}

TEST_F(PointShareSegment, CreateLaysOutTwoSetsAndThreeEntries) {
  Timestamp before;
  vyr_get_time(&before);
  void* view = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(xol_create_point_share(1, 2, 3, &view), 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(ps::process_share().size, 236u);
  std::vector<int32_t> w = words_of(view, 236);
  EXPECT_EQ(w[0], 236);
  EXPECT_EQ(w[1], 45);
  EXPECT_GE(w[2], before.seconds);
  EXPECT_LE(w[2], before.seconds + 60);
  EXPECT_EQ(std::vector<int32_t>(w.begin() + 4, w.begin() + 13),
            (std::vector<int32_t>{2, 3, 0, 0, 0, 0, 0, 0, 0}));
  for (int i = 13; i < 29; ++i) EXPECT_EQ(w[i], -1) << "set word " << i - 13;
  const std::vector<int32_t> entries[3] = {{0, 0, 0, 0, 0, 0, -1, 0, 1, -1},
                                           {0, 0, 0, 0, 0, 0, -1, 0, 2, 0},
                                           {0, 0, 0, 0, 0, 0, -1, 0, -1, 1}};
  for (std::ptrdiff_t e = 0; e < 3; ++e) {
    EXPECT_EQ(std::vector<int32_t>(w.begin() + 29 + 10 * e, w.begin() + 39 + 10 * e), entries[e]);
  }
  EXPECT_EQ(xol_close_point_share(1, &view), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(ps::process_share().handle, nullptr);
  EXPECT_EQ(ps::process_share().size, 0u);
}

TEST_F(PointShareSegment, CreateRefusesBadArgumentsAndASecondHandle) {
  void* view = nullptr;
  struct Case {
    int32_t sets, entries;
    bool view;
  } refused[] = {{0, 3, true},  {2, 0, true},          {-1, 3, true},
                 {2, -5, true}, {0x7FFFFFFF, 1, true}, {2, 3, false}};
  for (const Case& c : refused) {
    EXPECT_EQ(xol_create_point_share(1, c.sets, c.entries, c.view ? &view : nullptr), -2503)
        << c.sets << " " << c.entries;
    EXPECT_EQ(ps::process_share().handle, nullptr);
  }
  ASSERT_EQ(xol_create_point_share(1, 1, 4, &view), 0);
  void* first = view;
  void* other = nullptr;
  EXPECT_EQ(xol_create_point_share(1, 1, 4, &other), -2504);
  EXPECT_EQ(xol_open_point_share(1, &other), -2512);
  EXPECT_EQ(view, first);
  EXPECT_EQ(static_cast<PointShareHeader*>(view)->entry_count, 4) << "view still mapped";
  EXPECT_EQ(ps::process_share().size, 52u + 32 + 160);
  EXPECT_EQ(xol_close_point_share(1, &view), 0);
}

TEST_F(PointShareSegment, OperationsWithoutAHandle) {
  void* view = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(xol_map_point_share(&view), -2511);
  EXPECT_EQ(view, nullptr);
  view = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(xol_unmap_point_share(&view), -2511);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(xol_unmap_point_share(&view), -2513);
  view = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(xol_close_point_share(1, &view), -2511);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(xol_open_point_share(1, &view), -2506) << "no segment in this instance";
  EXPECT_EQ(ps::process_share().handle, nullptr);
  for (void** missing : {static_cast<void**>(nullptr)}) {
    EXPECT_EQ(xol_map_point_share(missing), -2503);
    EXPECT_EQ(xol_unmap_point_share(missing), -2503);
    EXPECT_EQ(xol_close_point_share(1, missing), -2503);
    EXPECT_EQ(xol_open_point_share(1, missing), -2503);
    EXPECT_EQ(xol_load_point_share_nolock(missing), -2503);
  }
  // The operations on a view need a handle; the load says so by -2511.
  std::vector<int32_t> fake(59, 0);
  void* buffer = fake.data();
  int32_t entry = 5;
  EXPECT_EQ(xol_add_to_working_list_nolock(buffer, 0, 1, 2, 3, 4, 5, 6, 7, 1, &entry), -2503);
  EXPECT_EQ(entry, -1);
  EXPECT_EQ(xol_remove_from_working_list_nolock(buffer, 0, 0), -2503);
  EXPECT_EQ(xol_is_space_left_in_pointshare_nolock(buffer), -2503);
  EXPECT_EQ(xol_is_enough_entries_in_pointshare_nolock(buffer, 1), -2503);
  EXPECT_EQ(CheckFreeList(buffer), -2503);
  EXPECT_EQ(CheckWorkingList(buffer, 0, 1), -2503);
  EXPECT_EQ(CheckAllWorkingLists(buffer, 0), -2503);
  EXPECT_EQ(xol_put_changed_flag_pointshare_nolock(buffer, 1), -2503);
  EXPECT_EQ(xol_save_point_share_nolock(Timestamp{1, 2}, buffer), -2503);
  void* loaded = buffer;
  EXPECT_EQ(xol_load_point_share_nolock(&loaded), -2511);
  EXPECT_EQ(loaded, nullptr);
}

TEST_F(PointShareSegment, ViewsComeAndGoWhileTheHandleStays) {
  void* view = reinterpret_cast<void*>(0x1);
  // Keep flag 0: the view is released and the caller's pointer cleared.
  ASSERT_EQ(xol_create_point_share(0, 1, 2, &view), 0);
  EXPECT_EQ(view, nullptr);
  ASSERT_EQ(xol_map_point_share(&view), 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(static_cast<PointShareHeader*>(view)->segment_size, 52 + 32 + 80);
  void* second = nullptr;
  ASSERT_EQ(xol_map_point_share(&second), 0);
  int32_t entry;
  ASSERT_EQ(xol_add_to_working_list_nolock(view, 0, 9, 8, 7, 6, 5, 4, 3, 2, &entry), 0);
  EXPECT_EQ(static_cast<PointShareEntry*>(static_cast<void*>(static_cast<uint8_t*>(second) + 84))[0]
                .data[0],
            9)
      << "two views of one segment";
  EXPECT_EQ(xol_unmap_point_share(&second), 0);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(xol_unmap_point_share(&second), -2513);
  // Close with unmap flag 1 and a null view refuses and stays open.
  EXPECT_EQ(xol_close_point_share(1, &second), -2513);
  EXPECT_NE(ps::process_share().handle, nullptr);
  EXPECT_EQ(xol_put_changed_flag_pointshare_nolock(view, -77), 0);
  EXPECT_EQ(static_cast<PointShareHeader*>(view)->changed_flag, -77);
  EXPECT_EQ(xol_unmap_point_share(&view), 0);
  EXPECT_EQ(xol_close_point_share(0, &view), 0);
  EXPECT_EQ(ps::process_share().handle, nullptr);
  // The last holder closed it: the segment is gone.
  EXPECT_EQ(xol_open_point_share(1, &view), -2506);
  EXPECT_EQ(ps::process_share().size, 0u);
}

TEST_F(PointShareSegment, RefusedReleasesAndSecurityFailures) {
  void* view = nullptr;
  ASSERT_EQ(xol_create_point_share(1, 1, 2, &view), 0);
  // An address that is no view: the release is refused and the pointer kept.
  void* bogus = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(xol_unmap_point_share(&bogus), -2509);
  EXPECT_EQ(bogus, reinterpret_cast<void*>(0x1));
  EXPECT_NE(ps::process_share().handle, nullptr);
  // Closing with it closes the handle all the same.
  EXPECT_EQ(xol_close_point_share(1, &bogus), -2509);
  EXPECT_EQ(ps::process_share().handle, nullptr);
  EXPECT_EQ(ps::process_share().size, 0u);
  void* kept = view;
  ASSERT_EQ(xol_unmap_point_share(&view), -2511) << "no handle any more";
  // The view is still the caller's, and it keeps the object until released.
  ASSERT_EQ(::munmap(kept, 52 + 32 + 2 * 40), 0);

  // Security attributes that cannot be built: their code comes back as it is.
  xol::test::ScopedEnv group("XOL_HISTORIAN_GROUP", "no-such-group-of-accounts");
  SecurityAttributes attributes{};
  StatusCode expected = xol_create_sec_attr(&attributes);
  ASSERT_NE(expected, 0);
  EXPECT_EQ(xol_create_point_share(1, 1, 2, &view), expected);
  EXPECT_EQ(ps::process_share().handle, nullptr);
  EXPECT_EQ(ps::process_share().size, 0u);
}

// One process creates and fills the share; others open it, see the same
// lists and change them; a create there finds the name taken.
TEST_F(PointShareSegment, SharedAcrossProcesses) {
  WaitingChild opener([] {
    void* mine = nullptr;
    XOL_CHILD_CHECK_EQ(xol_create_point_share(1, 2, 5, &mine), -2504);
    XOL_CHILD_CHECK(ps::process_share().handle == nullptr);
    XOL_CHILD_CHECK_EQ(ps::process_share().size, 0u);
    XOL_CHILD_CHECK_EQ(xol_open_point_share(1, &mine), 0);
    XOL_CHILD_CHECK(mine != nullptr);
    // read from the header
    XOL_CHILD_CHECK_EQ(ps::process_share().size, 52u + 64 + 200);
    const auto* set1 =
        reinterpret_cast<const WorkingListSet*>(static_cast<uint8_t*>(mine) + 52) + 1;
    XOL_CHILD_CHECK_EQ(set1->head_3, 0);
    XOL_CHILD_CHECK_EQ(set1->tail_3, 1);
    XOL_CHILD_CHECK_EQ(CheckAllWorkingLists(mine, 1), 0);
    XOL_CHILD_CHECK_EQ(CheckFreeList(mine), 0);
    int32_t e;
    XOL_CHILD_CHECK_EQ(xol_remove_from_working_list_nolock(mine, 1, 0), 0);
    XOL_CHILD_CHECK_EQ(xol_add_to_working_list_nolock(mine, 0, 200, 0, 0, 0, 0, 0, 0, 4, &e), 0);
    XOL_CHILD_CHECK_EQ(e, 0);
    XOL_CHILD_CHECK_EQ(xol_close_point_share(1, &mine), 0);
    return 0;
  });
  // An opener with map flag 0 holds no view until it maps one.
  WaitingChild late_mapper([] {
    void* mine = reinterpret_cast<void*>(0x1);
    XOL_CHILD_CHECK_EQ(xol_open_point_share(0, &mine), 0);
    XOL_CHILD_CHECK(mine == nullptr);
    XOL_CHILD_CHECK_EQ(ps::process_share().size, 0u);
    XOL_CHILD_CHECK_EQ(xol_map_point_share(&mine), 0);
    XOL_CHILD_CHECK(mine != nullptr);
    XOL_CHILD_CHECK_EQ(static_cast<PointShareHeader*>(mine)->entry_count, 5);
    XOL_CHILD_CHECK_EQ(static_cast<PointShareHeader*>(mine)->free_head, 2);
    return xol_close_point_share(1, &mine);
  });

  void* view = nullptr;
  ASSERT_EQ(xol_create_point_share(1, 2, 5, &view), 0);
  int32_t entry;
  ASSERT_EQ(xol_add_to_working_list_nolock(view, 1, 100, 0, 0, 0, 0, 0, 0, 3, &entry), 0);
  ASSERT_EQ(xol_add_to_working_list_nolock(view, 1, 101, 0, 0, 0, 0, 0, 0, 3, &entry), 0);
  EXPECT_EQ(opener.run(), 0);

  const auto* sets = reinterpret_cast<const WorkingListSet*>(static_cast<uint8_t*>(view) + 52);
  EXPECT_EQ(sets[1].head_3, 1);
  EXPECT_EQ(sets[1].tail_3, 1);
  EXPECT_EQ(sets[0].head_4, 0);
  const auto* entries = reinterpret_cast<const PointShareEntry*>(&sets[2]);
  EXPECT_EQ(entries[0].data[0], 200);
  EXPECT_EQ(entries[0].list_type, 4);
  EXPECT_EQ(static_cast<PointShareHeader*>(view)->free_head, 2);
  EXPECT_EQ(late_mapper.run(), 0);
  EXPECT_EQ(xol_close_point_share(1, &view), 0);
}

}  // namespace
