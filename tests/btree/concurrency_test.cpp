// Several processes change and search one key file at once through the
// locking forms; afterwards the file holds exactly the records whose changes
// returned 0, and the checker passes.
#include <fstream>
#include <random>
#include <set>

#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

constexpr int kProcesses = 4;
constexpr int kOperations = 3000;

class BtreeConcurrency : public KeyFileTest {};

// Child n works on points n * 1000 ...: inserts, deletes of records it
// stored, and searches that must find what it stored.  Writes the records it
// expects to remain, one aux1 per line.
int worker(const std::string& path, const std::string& out, int n) {
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);  // a descriptor of its own
  XOL_CHILD_CHECK(fd >= 0);
  std::mt19937 rng(1000 + n);
  std::vector<int> mine;
  int next = 0;
  for (int op = 0; op < kOperations; ++op) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 5 || mine.empty()) {
      int tag = n * 100000 + next++;
      KeyRecord r = make_record(n * 1000 + tag % 37, tag % 100000 * 10, tag % 100000 * 10 + 5, tag);
      XOL_CHILD_CHECK_EQ(xol_btree_insert(fd, &r), 0);
      mine.push_back(tag);
    } else if (kind < 8) {
      size_t at = rng() % mine.size();
      int tag = mine[at];
      KeyRecord r = make_record(n * 1000 + tag % 37, tag % 100000 * 10, 0);
      XOL_CHILD_CHECK_EQ(xol_btree_delete(fd, &r), 0);
      mine.erase(mine.begin() + static_cast<long>(at));
    } else {
      int tag = mine[rng() % mine.size()];
      Timestamp t{tag % 100000 * 10 + 2, 0};
      KeyRecord got;
      XOL_CHILD_CHECK_EQ(xol_btree_search(fd, n * 1000 + tag % 37, &t, &got), SEARCH_FOUND);
      XOL_CHILD_CHECK_EQ(got.aux1, tag);
    }
  }
  std::ofstream file(out);
  for (int tag : mine) file << tag << "\n";
  vyr_closef(fd);
  XOL_CHILD_CHECK(file);
  return 0;
}

TEST_F(BtreeConcurrency, ProcessesShareOneKeyFile) {
  std::vector<int> pids;
  for (int n = 0; n < kProcesses; ++n) {
    std::string out = dir_.file("expect." + std::to_string(n));
    pids.push_back(start_child([&, n, out] { return worker(path_, out, n); }));
  }
  for (int pid : pids) EXPECT_EQ(wait_child(pid), 0);
  std::multiset<int> expected;
  for (int n = 0; n < kProcesses; ++n) {
    std::ifstream in(dir_.file("expect." + std::to_string(n)));
    for (int tag; in >> tag;) expected.insert(tag);
  }
  std::multiset<int> stored;
  for (const KeyRecord& r : checked_records()) stored.insert(r.aux1);
  EXPECT_EQ(stored, expected);
  EXPECT_GT(expected.size(), 1000u);
}

}  // namespace
}  // namespace xol::test
