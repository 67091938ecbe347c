// A fresh key file for one test, records made from a few numbers, and the
// checker as an assertion.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/checker.h"
#include "btree/node_io.h"
#include "tests/support/test_support.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::test {

// A record of point `id` from start_s to end_s (end_s -1: open); the aux
// words carry `tag` so copies can be told apart.
inline KeyRecord make_record(std::int32_t id, std::int32_t start_s, std::int32_t end_s,
                             std::int32_t tag = 0, std::int32_t start_us = 0) {
  KeyRecord r{};
  r.id = id;
  r.start = {start_s, start_us};
  r.end = {end_s, end_s == -1 ? -1 : 0};
  r.aux1 = tag;
  r.aux2 = tag + 1;
  r.aux3 = tag + 2;
  r.aux4 = tag + 3;
  return r;
}

inline bool same_bytes(const KeyRecord& a, const KeyRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline KeyNode read_node_at(int fd, NodeRef ref) {
  KeyNode node{};
  vyr_lseek64(fd, static_cast<std::uint32_t>(btree::node_offset(ref)),
              static_cast<std::int32_t>(btree::node_offset(ref) >> 32), 0);
  EXPECT_EQ(vyr_readf(fd, &node, sizeof node), static_cast<int>(sizeof node));
  return node;
}

inline NodeRef root_of(int fd) {
  NodeRef root = 0;
  vyr_lseek64(fd, 0, 0, 0);
  EXPECT_EQ(vyr_readf(fd, &root, 4), 4);
  return root;
}

// The shape of a tree to write directly: a node's key count and, for an
// internal node, its key_count + 1 subtrees.
struct Shape {
  int keys;
  std::vector<Shape> kids;
};

inline Shape leaf(int keys) { return Shape{keys, {}}; }
inline Shape node(int keys, std::vector<Shape> kids) { return Shape{keys, std::move(kids)}; }

// Writes the tree at the end of the file, keys numbered in key order from
// *next (id *next / 1000, start *next % 1000 * 10, closed after 5 s), and
// returns the root's reference.
inline NodeRef write_shape(int fd, const Shape& shape, int* next) {
  std::int64_t end = vyr_lseek64(fd, 0, 0, 2);
  KeyNode n{};
  n.self_ref = static_cast<NodeRef>(end);
  n.key_count = shape.keys;
  n.is_leaf = shape.kids.empty() ? 1 : 0;
  // Reserve the node's place before its subtrees take theirs.
  vyr_lseek64(fd, static_cast<std::uint32_t>(end), 0, 0);
  EXPECT_EQ(vyr_writef(fd, &n, sizeof n), static_cast<int>(sizeof n));
  for (int i = 0; i <= shape.keys; ++i) {
    if (!shape.kids.empty()) n.children[i] = write_shape(fd, shape.kids[i], next);
    if (i < shape.keys) {
      int v = (*next)++;
      n.keys[i] = make_record(v / 1000, v % 1000 * 10, v % 1000 * 10 + 5, v);
    }
  }
  vyr_lseek64(fd, static_cast<std::uint32_t>(end), 0, 0);
  EXPECT_EQ(vyr_writef(fd, &n, sizeof n), static_cast<int>(sizeof n));
  return n.self_ref;
}

// The key write_shape gave number v.
inline KeyRecord shape_key(int v) {
  return make_record(v / 1000, v % 1000 * 10, v % 1000 * 10 + 5, v);
}

// Writes an empty key file at path (bytes 0-3 name an empty leaf root at
// byte 4) and returns its descriptor.
inline int create_empty_key_file(const std::string& path) {
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR | VYR_O_CREAT | VYR_O_TRUNC, 0666);
  EXPECT_GE(fd, 0);
  NodeRef root = 4;
  KeyNode leaf{};
  leaf.self_ref = root;
  leaf.is_leaf = 1;
  vyr_lseek64(fd, 0, 0, 0);
  EXPECT_EQ(vyr_writef(fd, &root, 4), 4);
  EXPECT_EQ(vyr_writef(fd, &leaf, sizeof leaf), static_cast<int>(sizeof leaf));
  return fd;
}

// Runs body in a child process as account uid, a member of group gid only
// (numeric ids: no account is made), and waits for it.
inline ChildExit as_account(uid_t uid, gid_t gid, const std::function<int()>& body) {
  return run_in_child([&] {
    XOL_CHILD_CHECK(::setgroups(1, &gid) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                    ::setresuid(uid, uid, uid) == 0)
        << "cannot become uid " << uid << " of group " << gid;
    return body();
  });
}

// An empty key file for each test.
class KeyFileTest : public ::testing::Test {
 protected:
  KeyFileTest() : path_(dir_.file("keys.dat")) { fd_ = create_empty(path_); }
  ~KeyFileTest() override {
    if (fd_ >= 0) vyr_closef(fd_);
  }

  static int create_empty(const std::string& path) { return create_empty_key_file(path); }

  // Starts over with an empty file.
  void reset() {
    vyr_closef(fd_);
    fd_ = create_empty(path_);
  }

  // Replaces the tree with one of the given shape (the old nodes stay as
  // unreferenced bytes); returns the number of keys written.
  int use_shape(const Shape& shape) {
    int next = 0;
    NodeRef root = write_shape(fd_, shape, &next);
    vyr_lseek64(fd_, 0, 0, 0);
    EXPECT_EQ(vyr_writef(fd_, &root, 4), 4);
    return next;
  }

  // All records in key order, after asserting the checker passes.
  std::vector<KeyRecord> checked_records() {
    std::vector<KeyRecord> records;
    btree::KeyFileReport report = btree::check_key_file(fd_, &records);
    EXPECT_TRUE(report.ok) << report.problem;
    return records;
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace xol::test
