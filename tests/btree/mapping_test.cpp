// Nodes are read through a mapping of the key file: what another process
// writes is seen at once, also after the file outgrew the mapping, and a
// file shrunk under it gives a failed read, never a crash.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "platform/file_io.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

class BtreeMapping : public KeyFileTest {};

KeyRecord numbered(int i) { return make_record(i % 97, i / 97 * 10, i / 97 * 10 + 5, i); }

// A child inserts records and acknowledges each on a pipe; this process,
// whose mapping was made while the file was small, must find every
// acknowledged record at once, and the whole set at the end.
TEST_F(BtreeMapping, AnotherProcessesWritesAreSeenAtOnce) {
  constexpr int kRecords = 20000;  // about 1.5 MB of nodes: past the first mapping
  KeyRecord got;
  Timestamp t{0, 0};
  ASSERT_EQ(xol_btree_search(fd_, 0, &t, &got), SEARCH_NO_RECORD);  // maps the small file
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  int pid = start_child([&] {
    ::close(acks[0]);
    int fd = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
    for (int i = 0; i < kRecords; ++i) {
      KeyRecord r = numbered(i);
      XOL_CHILD_CHECK_EQ(xol_btree_insert(fd, &r), 0);
      XOL_CHILD_CHECK_EQ(::write(acks[1], &i, sizeof i), ssize_t{sizeof i});
    }
    return 0;
  });
  ::close(acks[1]);
  int i = 0, seen = 0;
  while (::read(acks[0], &i, sizeof i) == sizeof i) {
    if (i % 7 != 0) continue;  // sample: the writer must not wait on us
    KeyRecord r = numbered(i);
    Timestamp at{r.start.seconds + 1, 0};
    ASSERT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_FOUND) << i;
    ASSERT_TRUE(same_bytes(got, r)) << i;
    ++seen;
  }
  ::close(acks[0]);
  ASSERT_EQ(wait_child(pid), 0);
  EXPECT_GT(seen, kRecords / 20);
  struct stat st {};
  ASSERT_EQ(::fstat(fd_, &st), 0);
  EXPECT_GT(st.st_size, 1 << 20);
  EXPECT_EQ(checked_records().size(), static_cast<size_t>(kRecords));
  for (int j = 0; j < kRecords; j += 101) {
    KeyRecord r = numbered(j);
    Timestamp at{r.start.seconds + 1, 0};
    ASSERT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_FOUND) << j;
  }
}

TEST_F(BtreeMapping, AFileShrunkUnderTheMappingFailsTheRead) {
  for (int i = 0; i < 3000; ++i) {
    KeyRecord r = numbered(i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  KeyRecord got, r = numbered(2999);
  Timestamp at{r.start.seconds + 1, 0};
  ASSERT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_FOUND);
  // Another descriptor cuts the file inside its root-word page's node.
  ASSERT_EQ(::truncate(path_.c_str(), 4 + 2000), 0);
  EXPECT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_READ_FAILED);
  EXPECT_EQ(xol_btree_last_search(fd_, r.id, &got), SEARCH_READ_FAILED);
  EXPECT_NE(xol_btree_insert(fd_, &r), 0);
  EXPECT_FALSE(btree::check_key_file(fd_).ok);
}

std::atomic<long> node_preads{0};
long count_node_preads(int, std::size_t count, std::int64_t) {
  if (count >= sizeof(KeyNode)) ++node_preads;
  return static_cast<long>(count);
}

// The process that grows the file reads every node through its mapping,
// however far and however often the file grows: here in jumps to about
// 2.2 times its size, from 1 GiB to past 2 TiB (sparse: no blocks).
TEST_F(BtreeMapping, AFileGrownFarAndOftenIsReadThroughTheMapping) {
  platform::set_read_fault_hook(count_node_preads);
  int inserted = 0;
  std::int64_t size = std::int64_t{1} << 30;
  for (int jump = 0; jump < 11; ++jump, size = size * 22 / 10) {
    constexpr std::int64_t kNode = sizeof(KeyNode);
    const std::int64_t end = (size + kNode - 1) / kNode * kNode;
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(end)), 0);  // new nodes land past it
    for (int i = 0; i < 300; ++i, ++inserted) {
      KeyRecord r = numbered(inserted);
      ASSERT_EQ(xol_btree_insert(fd_, &r), 0) << inserted;
    }
    for (int j = 0; j < inserted; j += 7) {
      KeyRecord r = numbered(j), got;
      Timestamp at{r.start.seconds + 1, 0};
      ASSERT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_FOUND) << j;
      ASSERT_TRUE(same_bytes(got, r)) << j;
      ASSERT_EQ(xol_btree_search_lock(fd_, r.id, &at, &got), SEARCH_FOUND) << j;
    }
  }
  platform::set_read_fault_hook(nullptr);
  EXPECT_EQ(node_preads.load(), 0);
}

// Whether this process maps the file at `path`.
bool mapped(const std::string& path) {
  return read_file("/proc/self/maps").find(path) != std::string::npos;
}

TEST_F(BtreeMapping, ClosingTheFileThroughTheRuntimeReleasesItsMappings) {
  KeyRecord r = numbered(1), got;
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  Timestamp at{r.start.seconds + 1, 0};
  ASSERT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_FOUND);
  EXPECT_TRUE(mapped(path_ + "-journal"));
  EXPECT_TRUE(mapped(path_ + "\n") || mapped(path_ + " "));
  vyr_closef(fd_);
  fd_ = -1;
  EXPECT_FALSE(mapped(path_));  // neither the key file nor its journal
  // Opened again, all is as before.
  fd_ = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
  ASSERT_EQ(xol_btree_search(fd_, r.id, &at, &got), SEARCH_FOUND);
}

}  // namespace
}  // namespace xol::test
