// The node shapes that insertion, deletion and update leave behind.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

// Builds small trees, either by plain inserts or by handing a ready shape to use_shape, makes one
// change through the C interface, then reads nodes back to see which keys and children moved. Key
// counts hinge on two limits: a node is full at 127 keys, and one other than the root keeps at
// least 63. Shaped trees number their keys from 0 in key order, so shape_key(n) names a key by its
// position. Node images are copies, so a test reads the root again after each change, as its place
// may have moved.
class BtreeShape : public KeyFileTest {
 protected:
  std::int64_t size() {
    struct stat st {};
    ::fstat(fd_, &st);
    return st.st_size;
  }
  // Starts lie ten apart, which leaves room for a test to insert a key between two neighbours, and
  // aux1 holds the insertion number. A failed ASSERT returns only from this helper, not from the
  // test that called it.
  void insert_all(int count, std::int32_t id = 1) {
    for (int i = 0; i < count; ++i) {
      KeyRecord r = make_record(id, i * 10, i * 10 + 5, i);
      ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
    }
  }
};

TEST_F(BtreeShape, FirstInsertWritesOnlyTheRootLeaf) {
  const std::int64_t before = size();
  KeyRecord r = make_record(3, 10, -1, 9);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  // The root leaf already has its full space in an empty key file, so the first key is written in
  // place and the file does not grow.
  EXPECT_EQ(size(), before);
  KeyNode root = read_node_at(fd_, root_of(fd_));
  EXPECT_EQ(root.key_count, 1);
  EXPECT_TRUE(same_bytes(root.keys[0], r));
}

// Keys 0 to 126 fill the leaf, so the 128th insert splits it: 0 to 62 stay in the old node, 63
// moves up and 64 to 126 go right. The new key then makes the left count 64.
TEST_F(BtreeShape, FullRootLeafSplitsUnderANewRoot) {
  insert_all(127);
  const NodeRef old_root = root_of(fd_);
  KeyRecord r = make_record(1, 5, 6, 500);  // belongs in the lower half
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  const NodeRef new_root = root_of(fd_);
  KeyNode root = read_node_at(fd_, new_root);
  ASSERT_EQ(root.key_count, 1);
  EXPECT_EQ(root.is_leaf, 0);
  EXPECT_EQ(root.keys[0].aux1, 63);  // the 64th smallest moved up
  EXPECT_EQ(root.children[0], old_root);
  EXPECT_GT(btree::node_offset(root.children[1]), btree::node_offset(new_root));
  KeyNode left = read_node_at(fd_, root.children[0]);
  KeyNode right = read_node_at(fd_, root.children[1]);
  EXPECT_EQ(left.key_count, 64);
  EXPECT_EQ(right.key_count, 63);
  // Start 5 falls between the starts 0 and 10, hence the second slot.
  EXPECT_EQ(left.keys[1].aux1, 500);
  EXPECT_EQ(right.keys[0].aux1, 64);
  checked_records();
}

TEST_F(BtreeShape, EqualKeysFollowTheirEquals) {
  // In a leaf a new equal key goes after the stored ones...
  KeyRecord a = make_record(2, 10, 20, 1), b = make_record(2, 10, 30, 2);
  ASSERT_EQ(xol_btree_insert(fd_, &a), 0);
  ASSERT_EQ(xol_btree_insert(fd_, &b), 0);
  KeyNode root = read_node_at(fd_, root_of(fd_));
  EXPECT_EQ(root.keys[0].aux1, 1);
  EXPECT_EQ(root.keys[1].aux1, 2);
  // ...but a key equal to the one a split moves up on its way goes left.
  reset();
  // The left leaf holds keys 0 to 126, the root key 127, the right leaf 128 to 190. The descent
  // splits the full left leaf and lifts key 63, the very key about to be inserted again.
  use_shape(node(1, {leaf(127), leaf(63)}));
  KeyRecord median = shape_key(63);
  median.aux1 = 900;
  ASSERT_EQ(xol_btree_insert(fd_, &median), 0);
  root = read_node_at(fd_, root_of(fd_));
  KeyNode left = read_node_at(fd_, root.children[0]);
  EXPECT_EQ(root.keys[0].aux1, 63);
  ASSERT_EQ(left.key_count, 64);
  // Keys 0 to 62 stayed, so the copy is last in the left leaf, directly before its equal in the
  // root.
  EXPECT_EQ(left.keys[63].aux1, 900);
  EXPECT_EQ(checked_records().size(), 127u + 63 + 1 + 1);
}

TEST_F(BtreeShape, InternalSplitMovesHalfTheKeysAndChildren) {
  // Ascending inserts leave every left node at 63 keys; the root splits as
  // an internal node when the tree grows to three levels.
  int i = 0;
  for (; btree::check_key_file(fd_).levels < 3; ++i) {
    KeyRecord r = make_record(1, i, i, i);
    ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  }
  KeyNode root = read_node_at(fd_, root_of(fd_));
  ASSERT_EQ(root.key_count, 1);
  KeyNode left = read_node_at(fd_, root.children[0]);
  KeyNode right = read_node_at(fd_, root.children[1]);
  // A full root of 127 keys gives 63 to each side and one to the new root. With 63 keys the right
  // node needs 64 children, so slots 0 to 63 must all be set.
  EXPECT_EQ(left.key_count, 63);
  EXPECT_EQ(right.key_count, 63);
  EXPECT_EQ(right.is_leaf, 0);
  for (int c = 0; c <= 63; ++c) EXPECT_NE(right.children[c], 0);
  EXPECT_EQ(btree::check_key_file(fd_).records, i);
  checked_records();
}

TEST_F(BtreeShape, DeletingTheOnlyKeyLeavesAnEmptyRootLeaf) {
  KeyRecord r = make_record(3, 10, -1, 9);
  ASSERT_EQ(xol_btree_insert(fd_, &r), 0);
  KeyRecord key = make_record(3, 10, 99, 1);  // end and aux differ: still the key
  ASSERT_EQ(xol_btree_delete(fd_, &key), 0);
  KeyNode root = read_node_at(fd_, root_of(fd_));
  EXPECT_EQ(root.key_count, 0);
  // The slot a deleted key leaves is cleared to zeros, not just dropped from the count.
  EXPECT_TRUE(same_bytes(root.keys[0], KeyRecord{}));
  EXPECT_EQ(xol_btree_delete(fd_, &key), 1);
}

// One root key over two leaves of the given sizes; the root key is number
// `left` in key order.
struct ReplaceCase {
  int left, right;
  int replacement;  // number of the key that takes the root slot
};

TEST_F(BtreeShape, InternalKeyGivesWayToPredecessorOrSuccessor) {
  // With 64 keys on the left, the predecessor, key 63, can be spared. With 63 the left leaf is at
  // its minimum, so the successor, key 64, comes from the right one.
  const ReplaceCase cases[] = {{64, 64, 63}, {63, 64, 64}};
  for (const ReplaceCase& c : cases) {
    reset();
    use_shape(node(1, {leaf(c.left), leaf(c.right)}));
    KeyRecord key = shape_key(c.left);
    ASSERT_EQ(xol_btree_delete(fd_, &key), 0);
    KeyNode root = read_node_at(fd_, root_of(fd_));
    EXPECT_TRUE(same_bytes(root.keys[0], shape_key(c.replacement)));
    EXPECT_EQ(checked_records().size(), static_cast<size_t>(c.left + c.right));
  }
}

// Neither leaf can spare a key, so both join around the root key: 63 + 1 + 63 = 127, less the
// deleted one. The emptied root is dropped and the left leaf's reference becomes the root.
TEST_F(BtreeShape, RootMergeLeavesA126KeyLeafAsRoot) {
  use_shape(node(1, {leaf(63), leaf(63)}));
  KeyNode old_root = read_node_at(fd_, root_of(fd_));
  KeyRecord key = shape_key(63);
  ASSERT_EQ(xol_btree_delete(fd_, &key), 0);
  EXPECT_EQ(root_of(fd_), old_root.children[0]);
  KeyNode root = read_node_at(fd_, root_of(fd_));
  EXPECT_EQ(root.key_count, 126);
  EXPECT_NE(root.is_leaf, 0);
  checked_records();
}

// Three internal children of the root, each over leaves of 64 keys (so the
// leaf level needs no reshaping); the deletion descends into the middle one.
struct BorrowCase {
  int left, middle, right;
  const char* what;
};

TEST_F(BtreeShape, ThinChildBorrowsOrMergesWithPreferenceForTheLeft) {
  const BorrowCase cases[] = {
      {64, 63, 64, "borrow left"},
      {63, 63, 64, "borrow right"},
      {63, 63, 63, "merge left"},
  };
  auto internal = [](int keys) { return node(keys, std::vector<Shape>(keys + 1, leaf(64))); };
  for (const BorrowCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    int total = use_shape(node(2, {internal(c.left), internal(c.middle), internal(c.right)}));
    // The siblings are read before the deletion, because the checks below compare where their
    // children were with where they end up.
    KeyNode root = read_node_at(fd_, root_of(fd_));
    KeyNode l0 = read_node_at(fd_, root.children[0]);
    KeyNode r0 = read_node_at(fd_, root.children[2]);
    // A key in the middle child's first leaf.
    int first_middle = (c.left + 1) * 64 + c.left + 1;
    KeyRecord key = shape_key(first_middle + 5);
    ASSERT_EQ(xol_btree_delete(fd_, &key), 0);
    root = read_node_at(fd_, root_of(fd_));
    // The label also selects the checks: its first letter tells borrow from merge, and the letter
    // at index 7 tells left from right.
    if (c.what[0] == 'b' && c.what[7] == 'l') {
      KeyNode mid = read_node_at(fd_, root.children[1]);
      EXPECT_EQ(mid.children[0], l0.children[64]);
      EXPECT_EQ(read_node_at(fd_, root.children[0]).key_count, 63);
    } else if (c.what[0] == 'b') {
      KeyNode mid = read_node_at(fd_, root.children[1]);
      EXPECT_EQ(mid.key_count, 64);
      EXPECT_EQ(mid.children[64], r0.children[0]);  // after all its own
      EXPECT_EQ(read_node_at(fd_, root.children[2]).key_count, 63);
    } else {
      EXPECT_EQ(root.key_count, 1);
      EXPECT_EQ(root.children[0], l0.self_ref);
      // The merged node is exactly full: 63 keys, the root key between them, and 63 more.
      EXPECT_EQ(read_node_at(fd_, root.children[0]).key_count, 127);
    }
    EXPECT_EQ(checked_records().size(), static_cast<size_t>(total - 1));
  }
}

TEST_F(BtreeShape, UpdateClosesAnOpenRecordAndKeepsTheOtherFields) {
  // Records of another id make the tree more than one leaf deep, yet must not count as later
  // records of id 1 when the search reports the last one.
  insert_all(300, 2);
  KeyRecord open = make_record(1, 100, -1, 7);
  ASSERT_EQ(xol_btree_insert(fd_, &open), 0);
  Timestamp t{500, 0};
  KeyRecord r;
  EXPECT_EQ(xol_btree_search(fd_, 1, &t, &r), SEARCH_FOUND);
  EXPECT_EQ(xol_btree_search_end(fd_, 1, &t, &r), SEARCH_FOUND);
  KeyRecord values = make_record(99, 100, 200, 50);  // id, aux1, aux2 ignored
  ASSERT_EQ(xol_btree_update(fd_, &open, &values), 0);
  EXPECT_EQ(xol_btree_search(fd_, 1, &t, &r), SEARCH_AFTER);
  EXPECT_EQ(xol_btree_search_end(fd_, 1, &t, &r), SEARCH_AFTER_LAST);
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.end.seconds, 200);
  EXPECT_EQ(r.aux1, 7);
  EXPECT_EQ(r.aux2, 8);
  EXPECT_EQ(r.aux3, 52);
  EXPECT_EQ(r.aux4, 53);
}

TEST_F(BtreeShape, UpdateChangesTheEqualKeyMetFirstAndNothingWhenMissing) {
  KeyRecord a = make_record(2, 10, 20, 1), b = make_record(2, 10, 30, 2);
  ASSERT_EQ(xol_btree_insert(fd_, &a), 0);
  ASSERT_EQ(xol_btree_insert(fd_, &b), 0);
  KeyRecord v = make_record(2, 10, 25, 100);
  // Only id and start make the key, so passing b still finds a, which comes first. The aux3 of b
  // stays at 2 + 2.
  ASSERT_EQ(xol_btree_update(fd_, &b, &v), 0);
  KeyNode root = read_node_at(fd_, root_of(fd_));
  EXPECT_EQ(root.keys[0].aux3, 102);
  EXPECT_EQ(root.keys[1].aux3, 4);
  const std::string before = read_file(path_);
  KeyRecord missing = make_record(2, 11, 0);
  EXPECT_EQ(xol_btree_update(fd_, &missing, &v), 1);
  // A missing key must leave every byte of the key file as it was.
  EXPECT_EQ(read_file(path_), before);
}

// Descriptor -1 cannot be locked. For delete and update the result 1 is the same as for a missing
// key, so it alone does not tell the two apart.
TEST_F(BtreeShape, ChangesFailWithoutTheLock) {
  KeyRecord r = make_record(1, 1, 2);
  EXPECT_EQ(xol_btree_insert(-1, &r), 1);
  EXPECT_EQ(xol_btree_delete(-1, &r), 1);
  EXPECT_EQ(xol_btree_update(-1, &r, &r), 1);
}

}  // namespace
}  // namespace xol::test
