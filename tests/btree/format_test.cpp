// Node references, allocation far into the file, the key order and the
// backup mirror.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

TEST(BtreeFormat, NodeRefsTurnIntoOffsets) {
  struct Case {
    NodeRef ref;
    std::int64_t offset;
  } cases[] = {{4, 4},
               {2147483647, 2147483647},
               {-1, 5096},
               {-421406, 2147484976LL},
               {INT32_MIN, 2147483648LL * 5096}};
  for (const Case& c : cases) EXPECT_EQ(btree::node_offset(c.ref), c.offset) << c.ref;
}

class BtreeAllocation : public KeyFileTest {};

TEST_F(BtreeAllocation, LandsAtTheEndOrOnTheNextNodeBoundaryPastTwoGiB) {
  struct Case {
    std::int64_t end;
    NodeRef ref;
    std::int64_t new_end;
  } cases[] = {
      {5100, 5100, 5100 + 5096},
      {2147483647LL, 2147483647, 2147483647LL + 5096},
      {2147483648LL, -421406, 2147490072LL},
      {5096LL * 421407, -421407, 5096LL * 421408},
      {5096LL * 1000000, -1000000, 5096LL * 1000001},
      {5096LL * 1000000 + 1, -1000001, 5096LL * 1000002},
      {5096LL * 2147483648LL, INT32_MIN, 5096LL * 2147483649LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    ASSERT_EQ(::ftruncate(fd_, c.end), 0);  // sparse: no blocks behind the hole
    NodeRef ref = 0;
    ASSERT_EQ(xol_btree_allocate(fd_, &ref), 0);
    EXPECT_EQ(ref, c.ref);
    EXPECT_EQ(file_size(path_), c.new_end);
    KeyNode node = read_node_at(fd_, ref);
    EXPECT_EQ(node.self_ref, 0);
    EXPECT_EQ(node.key_count, 0);
  }
  // Past the last node number no reference exists.
  ASSERT_EQ(::ftruncate(fd_, 5096LL * 2147483649LL), 0);
  NodeRef ref = 7;
  EXPECT_EQ(xol_btree_allocate(fd_, &ref), 1);
  EXPECT_EQ(ref, 7);
}

TEST_F(BtreeAllocation, TreeWorksPastTwoGiB) {
  ASSERT_EQ(::ftruncate(fd_, 2147483648LL), 0);
  for (int i = 0; i < 300; ++i) {
    KeyRecord r = make_record(i % 7, i * 10, i * 10 + 5, i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  EXPECT_LT(root_of(fd_), 0);  // the new root lies past 2 GiB
  std::vector<KeyRecord> records = checked_records();
  EXPECT_EQ(records.size(), 300u);
  KeyRecord got;
  Timestamp t{2992, 0};
  EXPECT_EQ(xol_btree_search(fd_, 299 % 7, &t, &got), SEARCH_FOUND);
  EXPECT_EQ(got.aux1, 299);
}

TEST(BtreeKeyOrder, OnlyIdAndStartTakePart) {
  struct Case {
    KeyRecord a, b;
    int gt, lt;
  } cases[] = {
      {make_record(2, 0, 0), make_record(1, 9, 9), 1, 0},
      {make_record(-5, 9, 9), make_record(1, 0, 0), 0, 1},
      {make_record(1, 10, 0), make_record(1, 9, 0), 1, 0},
      {make_record(1, 10, 0, 0, 1), make_record(1, 10, 0, 0, 2), 0, 1},
      {make_record(1, 10, 20, 1), make_record(1, 10, -1, 7), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xol_btree_key_gt(&c.a, &c.b), c.gt);
    EXPECT_EQ(xol_btree_key_lt(&c.a, &c.b), c.lt);
  }
}

// A repository in backup: its record, its control area and a copy file.
class BtreeMirror : public KeyFileTest {
 protected:
  BtreeMirror() : copy_path_(dir_.file("copy.dat")) {
    copy_fd_ = vyr_openf(copy_path_.c_str(), VYR_O_RDWR | VYR_O_CREAT | VYR_O_TRUNC, 0666);
    view_.record = &record_;
    view_.control = control_;
    record_.backup_fileset = 3;
    record_.backup_active = 1;
    record_.backup_blocks = 1000;
  }
  ~BtreeMirror() override {
    xol_btree_backup_info(nullptr, -1, -1);
    vyr_closef(copy_fd_);
  }
  // Allocates at `end` and tells whether the zero block reached the copy.
  bool allocation_mirrored(std::int64_t end) {
    EXPECT_EQ(::ftruncate(copy_fd_, 0), 0);
    EXPECT_EQ(::ftruncate(fd_, end), 0);
    NodeRef ref;
    EXPECT_EQ(xol_btree_allocate(fd_, &ref), 0);
    return file_size(copy_path_) == end + 5096;
  }

  std::string copy_path_;
  int copy_fd_ = -1;
  RepositoryRecord record_{};
  std::uint8_t control_[64] = {};
  RepositoryView view_{};
};

TEST_F(BtreeMirror, ConditionsDecideWhatReachesTheCopy) {
  EXPECT_FALSE(allocation_mirrored(10000));  // no hook installed
  xol_btree_backup_info(&view_, 3, copy_fd_);
  EXPECT_TRUE(allocation_mirrored(10000));
  record_.backup_fileset = 4;
  EXPECT_FALSE(allocation_mirrored(10000));  // another file set is being copied
  record_.backup_fileset = 3;
  record_.backup_active = 0;
  EXPECT_FALSE(allocation_mirrored(10000));
  control_[28] = 1;  // the control area's copy flag alone is enough
  EXPECT_TRUE(allocation_mirrored(10000));
  record_.backup_blocks = 0;  // bound (0 + 1) * 65536, inclusive
  EXPECT_TRUE(allocation_mirrored(65536));
  EXPECT_FALSE(allocation_mirrored(65537));
  record_.backup_blocks = INT32_MAX;  // + 1 wraps in 32 bits: nothing passes
  EXPECT_FALSE(allocation_mirrored(10000));
  record_.backup_blocks = 1000;
  xol_btree_backup_info(&view_, -1, copy_fd_);
  EXPECT_FALSE(allocation_mirrored(10000));
  xol_btree_backup_info(nullptr, 3, copy_fd_);
  EXPECT_FALSE(allocation_mirrored(10000));
}

TEST_F(BtreeMirror, CopyFollowsEveryChange) {
  // The copying task has passed the whole file: the copy starts equal and
  // must stay equal through splits, merges and root changes.
  write_file(copy_path_, read_file(path_));
  xol_btree_backup_info(&view_, 3, copy_fd_);
  for (int i = 0; i < 2000; ++i) {
    KeyRecord r = make_record(i % 13, (i * 7919) % 5000, -1, i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  for (int i = 0; i < 1900; ++i) {
    KeyRecord r = make_record(i % 13, (i * 7919) % 5000, -1);
    KeyRecord v = make_record(0, (i * 7919) % 5000, 77, 5);
    if (i % 3 == 0) {
      ASSERT_EQ(xol_btree_update(fd_, &r, &v), 0);
    }
    ASSERT_EQ(xol_btree_delete(fd_, &r), 0);
  }
  EXPECT_EQ(read_file(copy_path_), read_file(path_));
}

TEST_F(BtreeMirror, CopyWriteGoesToTheOffsetOrTheCurrentPosition) {
  xol_btree_backup_info(&view_, 3, copy_fd_);
  xol_btree_UpdateKeyFileCopy(10, "abcd", 4);
  vyr_lseek64(copy_fd_, 2, 0, 0);
  xol_btree_UpdateKeyFileCopy(-1, "xy", 2);
  EXPECT_EQ(read_file(copy_path_), std::string("\0\0xy\0\0\0\0\0\0abcd", 14));
}

TEST_F(BtreeMirror, CopyDescriptorZeroWritesNothing) {
  // The mirror step only tests against -1; the copy write refuses 0 itself.
  int code = run_in_child([&] {
    int fd = vyr_openf(copy_path_.c_str(), VYR_O_RDWR | VYR_O_TRUNC, 0666);
    XOL_CHILD_CHECK(fd >= 0);
    XOL_CHILD_CHECK_EQ(::dup2(fd, 0), 0);
    xol_btree_backup_info(&view_, 3, 0);
    KeyRecord r = make_record(1, 1, 2);
    XOL_CHILD_CHECK_EQ(xol_btree_insert(fd_, &r), 0);
    XOL_CHILD_CHECK_EQ(file_size(copy_path_), 0);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace xol::test
