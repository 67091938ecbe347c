// Damaged or foreign key files: every operation gives its failure result,
// writes nothing it did not check, and the checker names the fault.
#include <unistd.h>

#include <cstring>
#include <functional>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

void put(int fd, std::int64_t offset, const void* data, int count) {
  vyr_lseek64(fd, static_cast<std::uint32_t>(offset), static_cast<std::int32_t>(offset >> 32), 0);
  ASSERT_EQ(vyr_writef(fd, data, count), count);
}

void put_word(int fd, std::int64_t offset, std::int32_t value) { put(fd, offset, &value, 4); }

// Offsets of a KeyNode's fields.
constexpr int kKeyCount = 4;
constexpr int kChildren = 4584;

struct Damage {
  const char* what;
  std::function<void(int fd, NodeRef root, NodeRef child)> apply;
};

class BtreeHardening : public KeyFileTest {};

TEST_F(BtreeHardening, DamagedFilesGetFailureResults) {
  const Damage cases[] = {
      {"root reference 0", [](int fd, NodeRef, NodeRef) { put_word(fd, 0, 0); }},
      {"root reference inside bytes 0-3", [](int fd, NodeRef, NodeRef) { put_word(fd, 0, 2); }},
      {"root past the end", [](int fd, NodeRef, NodeRef) { put_word(fd, 0, -100000); }},
      {"root key count 128",
       [](int fd, NodeRef root, NodeRef) { put_word(fd, root + kKeyCount, 128); }},
      {"root key count -1",
       [](int fd, NodeRef root, NodeRef) { put_word(fd, root + kKeyCount, -1); }},
      {"root self_ref elsewhere", [](int fd, NodeRef root, NodeRef) { put_word(fd, root, 8); }},
      {"child past the end",
       [](int fd, NodeRef root, NodeRef) { put_word(fd, root + kChildren, 1 << 30); }},
      {"child at byte 0", [](int fd, NodeRef root, NodeRef) { put_word(fd, root + kChildren, 0); }},
      {"child pointing back up",
       [](int fd, NodeRef root, NodeRef) { put_word(fd, root + kChildren, root); }},
      {"child key count 200",
       [](int fd, NodeRef, NodeRef child) { put_word(fd, child + kKeyCount, 200); }},
      {"file cut inside a child",
       [](int fd, NodeRef, NodeRef child) { ASSERT_EQ(::ftruncate(fd, child + 100), 0); }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    reset();
    use_shape(node(1, {leaf(64), leaf(64)}));
    const NodeRef root = root_of(fd_);
    const NodeRef child = read_node_at(fd_, root).children[0];
    d.apply(fd_, root, child);
    const std::string damaged = read_file(path_);

    KeyRecord key = shape_key(3), got;  // lies in child 0
    Timestamp t{key.start.seconds, 0};
    EXPECT_EQ(xol_btree_search(fd_, key.id, &t, &got), SEARCH_READ_FAILED);
    EXPECT_EQ(xol_btree_search_end(fd_, key.id, &t, &got), SEARCH_READ_FAILED);
    EXPECT_EQ(xol_btree_last_search(fd_, key.id - 1, &got), SEARCH_READ_FAILED);
    EXPECT_EQ(xol_btree_insert(fd_, &key), 1);
    EXPECT_EQ(xol_btree_update(fd_, &key, &key), 1);
    EXPECT_EQ(xol_btree_delete(fd_, &key), 1);
    EXPECT_EQ(read_file(path_), damaged);  // nothing written
    EXPECT_FALSE(btree::check_key_file(fd_).ok);
  }
}

// Keys out of order inside a node: searches may still answer, and a change
// may pass through such a node, but none writes one, as a split or a merge
// would hand its keys on.  A refused change writes nothing.
TEST_F(BtreeHardening, NoChangeWritesANodeWithKeysOutOfOrder) {
  auto spoil = [&](NodeRef at) {
    KeyNode n = read_node_at(fd_, at);
    std::swap(n.keys[0], n.keys[n.key_count - 1]);
    put(fd_, at, &n, sizeof n);
  };
  KeyRecord fresh = shape_key(5);
  fresh.start.microseconds = 1;  // a new key beside record 5

  {
    SCOPED_TRACE("a leaf");
    reset();
    use_shape(node(2, {leaf(64), leaf(64), leaf(64)}));
    spoil(read_node_at(fd_, root_of(fd_)).children[0]);
    const std::string damaged = read_file(path_);
    KeyRecord key = shape_key(3);
    EXPECT_EQ(xol_btree_insert(fd_, &fresh), 1);
    EXPECT_EQ(xol_btree_update(fd_, &key, &key), 1);
    EXPECT_EQ(xol_btree_delete(fd_, &key), 1);
    EXPECT_TRUE(read_file(path_) == damaged);
    EXPECT_NE(btree::check_key_file(fd_).problem.find("keys out of order"), std::string::npos);
  }
  {
    SCOPED_TRACE("the root");
    reset();
    // Keys 0-126 in a full leaf, 127 and 191 in the root, 63 keys in each of
    // the other leaves.
    use_shape(node(2, {leaf(127), leaf(63), leaf(63)}));
    const NodeRef root = root_of(fd_);
    spoil(root);
    const std::string damaged = read_file(path_);
    // The full leaf's split would put a separator into the root.
    EXPECT_EQ(xol_btree_insert(fd_, &fresh), 1);
    // The thin leaves' merge would take the root's wrong separator.
    KeyRecord thin = shape_key(130);
    EXPECT_EQ(xol_btree_delete(fd_, &thin), 1);
    EXPECT_TRUE(read_file(path_) == damaged);
    // An update of a leaf below it goes through and leaves the root as it was.
    const KeyNode before = read_node_at(fd_, root);
    KeyRecord key = shape_key(3), values = key;
    values.aux4 = 77;
    EXPECT_EQ(xol_btree_update(fd_, &key, &values), 0);
    const KeyNode after = read_node_at(fd_, root);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  }
}

TEST_F(BtreeHardening, TreeDeeperThanAnyRealOneIsRefused) {
  // Internal nodes without keys, one below the other, far deeper than a key
  // file can hold.
  Shape chain = leaf(1);
  for (int i = 0; i < 20; ++i) chain = node(0, {chain});
  use_shape(chain);
  const std::string before = read_file(path_);
  KeyRecord key = shape_key(0), got;
  Timestamp t{key.start.seconds, 0};
  EXPECT_EQ(xol_btree_search(fd_, key.id, &t, &got), SEARCH_READ_FAILED);
  EXPECT_EQ(xol_btree_last_search(fd_, key.id, &got), SEARCH_READ_FAILED);
  EXPECT_EQ(xol_btree_insert(fd_, &key), 1);
  EXPECT_EQ(xol_btree_update(fd_, &key, &key), 1);
  EXPECT_EQ(xol_btree_delete(fd_, &key), 1);
  EXPECT_EQ(read_file(path_), before);
  btree::KeyFileReport report = btree::check_key_file(fd_);
  EXPECT_FALSE(report.ok);
}

TEST_F(BtreeHardening, MergeMayNotEmptyANodeBelowTheRoot) {
  // A damaged middle level: an internal node with one key over two thin
  // leaves.  Merging them would empty it; only the root may give way so.
  use_shape(node(1, {node(1, {leaf(63), leaf(63)}), node(1, {leaf(63), leaf(63)})}));
  const std::string before = read_file(path_);
  KeyNode middle = read_node_at(fd_, read_node_at(fd_, root_of(fd_)).children[0]);
  KeyRecord key = shape_key(0);
  EXPECT_EQ(xol_btree_delete_key(fd_, &middle, &key), 1);
  EXPECT_EQ(read_file(path_), before);
  // From the root the same deletion is sound: the root merges its children.
  EXPECT_EQ(xol_btree_delete(fd_, &key), 0);
  EXPECT_EQ(checked_records().size(), 63u * 4 + 3 - 1);
}

TEST_F(BtreeHardening, ExportedStepsRefuseBadImagesAndSlots) {
  use_shape(node(1, {leaf(64), leaf(64)}));
  KeyNode root = read_node_at(fd_, root_of(fd_));
  KeyRecord key = shape_key(3), got;
  EXPECT_EQ(xol_btree_delete_found(fd_, &root, 5, &key), 1);
  EXPECT_EQ(xol_btree_delete_subtree(fd_, &root, 2, &key), 1);
  KeyNode child = read_node_at(fd_, root.children[0]);
  EXPECT_EQ(xol_btree_split_child(fd_, &root, 0, &child), 1);  // child not full
  root.key_count = 500;
  EXPECT_EQ(xol_btree_insert_nonfull(fd_, &root, &key), 1);
  EXPECT_EQ(xol_btree_delete_key(fd_, &root, &key), 1);
  EXPECT_EQ(xol_btree_update_key(fd_, &root, &key, &key), 1);
  Timestamp t{0, 0};
  EXPECT_EQ(xol_btree_find_key(fd_, &root, 0, &t, &got), SEARCH_READ_FAILED);
  EXPECT_EQ(xol_btree_delete_find_first(fd_, &root, &got), 1);
}

}  // namespace
}  // namespace xol::test
