// The shared configuration segment with real processes: who may create it,
// what open, map, unmap and close do with the handle and the caller's view.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/child_signal.h"
#include "tests/segment/image_builder.h"
#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

class SharedSegmentTest : public HistorianTest {
 protected:
  // Drops a handle that a failed test may have left, since the handle belongs to the process and
  // would make the next test's open or create fail. The result is ignored because most tests have
  // closed it by then.
  ~SharedSegmentTest() override {
    void* view = nullptr;
    xol_close_shared_mem(0, &view);
  }
};

// Byte 24 of the header holds image_size, the length that the map call goes by.
void set_image_size(void* view, std::uint32_t size) {
  std::memcpy(static_cast<char*>(view) + 24, &size, sizeof size);
}

// Length of the mapping that starts at `view`, from /proc/self/maps.
std::uint64_t mapping_length(const void* view) {
  // Each line of the file begins with the mapping's start and end in hexadecimal. The result is a
  // whole number of pages, or 0 when no mapping starts exactly at the view.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 &&
        start == reinterpret_cast<std::uintptr_t>(view)) {
      return end - start;
    }
  }
  return 0;
}

TEST_F(SharedSegmentTest, ArgumentsAndHandleChecks) {
  // The value 1 is a marker that is never dereferenced. It shows which calls reset the caller's
  // view to null even though they fail.
  void* view = reinterpret_cast<void*>(1);
  EXPECT_EQ(xol_create_shared_mem(1, 0, &view), -2503);
  EXPECT_EQ(xol_create_shared_mem(1, 4096, nullptr), -2503);
  EXPECT_EQ(xol_open_shared_mem(1, nullptr), -2503);
  EXPECT_EQ(xol_map_shared_mem(nullptr), -2503);
  EXPECT_EQ(xol_unmap_shared_mem(nullptr), -2503);
  EXPECT_EQ(xol_close_shared_mem(1, nullptr), -2503);
  EXPECT_EQ(xol_map_shared_mem(&view), -2511);
  EXPECT_EQ(view, nullptr);
  view = reinterpret_cast<void*>(1);
  EXPECT_EQ(xol_unmap_shared_mem(&view), -2511);
  EXPECT_EQ(view, nullptr);
  // The view is null by now, and that is reported ahead of the missing handle: -2513 here, but
  // -2511 for the non-null view above.
  EXPECT_EQ(xol_unmap_shared_mem(&view), -2513);
  view = reinterpret_cast<void*>(1);
  EXPECT_EQ(xol_close_shared_mem(0, &view), -2511);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(xol_open_shared_mem(1, &view), -2506);
  EXPECT_EQ(view, nullptr);
}

TEST_F(SharedSegmentTest, SecondCreateInOneProcessKeepsTheFirst) {
  void* view = nullptr;
  ASSERT_EQ(xol_create_shared_mem(1, 8192, &view), 0);
  ASSERT_NE(view, nullptr);
  // The last byte of the 8192 proves that the whole length is mapped, and its value shows later
  // that the refused create left the contents alone.
  static_cast<char*>(view)[8191] = 'k';
  void* second = reinterpret_cast<void*>(1);
  EXPECT_EQ(xol_create_shared_mem(1, 8192, &second), -2504);
  EXPECT_EQ(second, reinterpret_cast<void*>(1));  // refused before anything changed
  // A process holds one handle at a time, so an open on top of it is refused with a code of its
  // own.
  EXPECT_EQ(xol_open_shared_mem(0, &second), -2512);
  EXPECT_EQ(static_cast<char*>(view)[8191], 'k');
  // The forked child starts with a copy of the parent's handle and has to close it before it can
  // open the segment itself. Its open succeeds because the parent still holds the segment.
  EXPECT_EQ(run_in_child([] {
              void* seen = nullptr;
              // the inherited handle
              XOL_CHILD_CHECK_EQ(xol_close_shared_mem(0, &seen), 0);
              XOL_CHILD_CHECK_EQ(xol_open_shared_mem(0, &seen), 0);
              return 0;
            }),
            0);
  EXPECT_EQ(xol_close_shared_mem(1, &view), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(xol_open_shared_mem(0, &view), -2506);
}

TEST_F(SharedSegmentTest, CreateWhileAnotherProcessHoldsItIsRefused) {
  ChildSignal created, done;
  // The signals are made before the fork so that both processes share them. The child holds the
  // segment from created until done, which fixes the order of the steps without sleeps.
  int server = start_child([&] {
    void* view = nullptr;
    XOL_CHILD_CHECK_EQ(xol_create_shared_mem(1, 4096, &view), 0);
    created.send();
    done.wait();
    return xol_close_shared_mem(1, &view);
  });
  ASSERT_TRUE(created.wait());
  void* view = reinterpret_cast<void*>(1);
  EXPECT_EQ(xol_create_shared_mem(1, 4096, &view), -2504);
  // Here the view is reset to null, unlike a second create in the process that already holds the
  // handle, which leaves it untouched.
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(xol_map_shared_mem(&view), -2511);  // no handle kept
  done.send();
  EXPECT_EQ(wait_child(server), 0);
  // The server has closed the segment and exited, so there is nothing left to open.
  EXPECT_EQ(xol_open_shared_mem(0, &view), -2506);
}

TEST_F(SharedSegmentTest, OpenAfterTheLastHolderExitedFails) {
  // The child never calls close; the end of the process alone must release its hold.
  ASSERT_EQ(run_in_child([] {
              void* view = nullptr;
              return xol_create_shared_mem(1, 4096, &view);  // exits holding it
            }),
            0);
  void* view = nullptr;
  EXPECT_EQ(xol_open_shared_mem(1, &view), -2506);
}

// SIGKILL gives the holder no chance to clean up, so whatever it leaves behind must not block the
// next create.
TEST_F(SharedSegmentTest, CreateAfterTheOnlyHolderWasKilledSucceeds) {
  ChildSignal created;
  int server = start_child([&] {
    void* view = nullptr;
    XOL_CHILD_CHECK_EQ(xol_create_shared_mem(1, 4096, &view), 0);
    created.send();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(created.wait());
  ::kill(server, SIGKILL);
  // Waiting for the child makes sure that its hold is gone before the create below.
  wait_child(server);
  void* view = nullptr;
  EXPECT_EQ(xol_create_shared_mem(1, 4096, &view), 0);
  EXPECT_NE(view, nullptr);
  EXPECT_EQ(xol_close_shared_mem(1, &view), 0);
}

TEST_F(SharedSegmentTest, OpenWithoutMapThenMapProbesTheImageSize) {
  std::vector<std::uint8_t> image = build_image(2, 0, {{1, 2, 3, 4}});
  const std::uint32_t image_size = static_cast<std::uint32_t>(image.size());
  ChildSignal created, done;
  int server = start_child([&] {
    void* view = nullptr;
    // The segment is 20000 bytes longer than the image, so a mapping of the whole segment can be
    // told from one of the size in the header.
    XOL_CHILD_CHECK_EQ(xol_create_shared_mem(1, image_size + 20000, &view), 0);
    std::memcpy(view, image.data(), image.size());
    created.send();
    done.wait();
    return xol_close_shared_mem(1, &view);
  });
  ASSERT_TRUE(created.wait());
  void* view = reinterpret_cast<void*>(1);
  ASSERT_EQ(xol_open_shared_mem(0, &view), 0);
  EXPECT_EQ(view, nullptr);
  ASSERT_EQ(xol_map_shared_mem(&view), 0);
  ASSERT_NE(view, nullptr);
  const std::uint64_t page = 4096;
  // The image has 17698 bytes, which round up to five pages or 20480 bytes. The whole segment of
  // 37698 bytes would take ten.
  EXPECT_EQ(mapping_length(view), (image_size + page - 1) / page * page);
  AttachContext context{};
  EXPECT_EQ(xol_map_to_memory(view, &context), 0);
  std::free(context.repositories);
  EXPECT_EQ(xol_unmap_shared_mem(&view), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(xol_unmap_shared_mem(&view), -2513);
  done.send();
  EXPECT_EQ(wait_child(server), 0);
  // Our handle kept the segment after the server left.
  ASSERT_EQ(xol_map_shared_mem(&view), 0);
  EXPECT_EQ(xol_close_shared_mem(1, &view), 0);
}

TEST_F(SharedSegmentTest, CloseWithUnmapFirstAndANullViewKeepsTheHandle) {
  void* view = nullptr;
  // With a first argument of 0 the segment is created and its handle kept, but nothing is mapped.
  ASSERT_EQ(xol_create_shared_mem(0, 4096, &view), 0);
  EXPECT_EQ(view, nullptr);
  // Unmapping comes first and fails on the null view, so the call stops before it gives up the
  // handle.
  EXPECT_EQ(xol_close_shared_mem(1, &view), -2513);
  ASSERT_EQ(xol_map_shared_mem(&view), 0);  // the handle is still held
  ASSERT_NE(view, nullptr);
  // Unmap-first 0 closes the handle and leaves the view to the caller.
  EXPECT_EQ(xol_close_shared_mem(0, &view), 0);
  ASSERT_NE(view, nullptr);
  static_cast<char*>(view)[0] = 'x';
  // The failing map call below resets view to null, so the address needed for munmap is saved
  // first.
  void* kept = view;
  EXPECT_EQ(xol_map_shared_mem(&view), -2511);
  // The view keeps the object until the caller releases it.
  EXPECT_EQ(::munmap(kept, 4096), 0);
}

TEST_F(SharedSegmentTest, AHeaderSizePastTheSegmentIsNotMapped) {
  ChildSignal created, done;
  int server = start_child([&] {
    void* view = nullptr;
    XOL_CHILD_CHECK_EQ(xol_create_shared_mem(1, 4096, &view), 0);
    // The header claims 1 MiB in a segment of 4096 bytes; touching a mapping of that length past
    // the real end would raise SIGBUS.
    set_image_size(view, 1u << 20);
    created.send();
    done.wait();
    return 0;
  });
  ASSERT_TRUE(created.wait());
  void* view = nullptr;
  EXPECT_EQ(xol_open_shared_mem(1, &view), -2507);
  EXPECT_EQ(xol_map_shared_mem(&view), -2511);  // the failed open kept no handle
  done.send();
  EXPECT_EQ(wait_child(server), 0);
}

TEST_F(SharedSegmentTest, LayoutStaysInsideTheMappedView) {
  // With no map table the record starts at 96, and the image is 96 + 17104 = 17200 bytes long.
  std::vector<std::uint8_t> image = build_image(0, 0, {{0, 0, 0, 0}});
  void* view = nullptr;
  ASSERT_EQ(xol_create_shared_mem(1, static_cast<std::uint32_t>(image.size()), &view), 0);
  std::memcpy(view, image.data(), image.size());
  AttachContext context{};
  ASSERT_EQ(xol_map_to_memory(view, &context), 0);
  std::free(context.repositories);
  // The header claims more than this view holds, and the record's one point
  // makes the block end inside that claim but past the view: refused.
  set_image_size(view, static_cast<std::uint32_t>(image.size()) + 4096);
  std::int32_t points = 1;
  // Byte 272 of the record is its point count. One point adds 88 bytes, so the block ends at
  // 17288: inside the claimed 21296 but past the 17200 bytes that were asked for.
  std::memcpy(static_cast<char*>(view) + 96 + 272, &points, sizeof points);
  context = AttachContext{};
  EXPECT_EQ(xol_map_to_memory(view, &context), -2510);
  EXPECT_EQ(context.repositories, nullptr);
  EXPECT_EQ(xol_close_shared_mem(1, &view), 0);
}

TEST_F(SharedSegmentTest, AnotherAccountCannotOpenTheSegmentOrTheLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another account needs root";
  void* view = nullptr;
  ASSERT_EQ(xol_create_shared_mem(1, 4096, &view), 0);
  ASSERT_EQ(xol_create_map_table_mutex(), 0);
  ASSERT_EQ(xol_create_repositories_mutex(0, 1), 0);
  // The child first closes what it inherited, because handles opened as root would keep working
  // after the change of account and hide the refusal.
  EXPECT_EQ(run_in_child([] {
              void* seen = nullptr;
              XOL_CHILD_CHECK_EQ(xol_close_shared_mem(0, &seen), 0);
              XOL_CHILD_CHECK_EQ(xol_close_map_table_mutex(), 0);
              XOL_CHILD_CHECK_EQ(xol_close_repositories_mutex(1), 0);
              // The groups go first, as setuid gives up the right to change them.
              XOL_CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                              ::setuid(65534) == 0);
              XOL_CHILD_CHECK_EQ(xol_open_shared_mem(1, &seen), -2506);
              XOL_CHILD_CHECK_EQ(xol_open_map_table_mutex(), -2518);
              // Creating the repository locks reports success even for this account; the refusal
              // shows only when a lock is taken.
              XOL_CHILD_CHECK_EQ(xol_create_repositories_mutex(1, 1), 0);
              XOL_CHILD_CHECK_EQ(xolsys_lock_archives(0), -2529);
              XOL_CHILD_CHECK_EQ(xol_lock_arc_control(0), -2525);
              return 0;
            }),
            0);
  EXPECT_EQ(xol_close_repositories_mutex(1), 0);
  EXPECT_EQ(xol_close_map_table_mutex(), 0);
  EXPECT_EQ(xol_close_shared_mem(1, &view), 0);
}

}  // namespace
}  // namespace xol::test
