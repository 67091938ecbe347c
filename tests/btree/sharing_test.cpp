// A key file shared by several accounts of one group, by several names and
// across removal: every account trusts the same journal and gets the same
// answers, a writer killed after its commit loses nothing, and a journal is
// applied only to the file it was made for.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "btree/journal_format.h"
#include "btree/key_file_table.h"
#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

constexpr gid_t kGroup = 46100;  // numeric ids: no account is made

// The descriptor whose first write kills the process: a change dies right
// after it committed its journal, before any node reached the key file.
int kill_on_write_fd = -1;
long kill_on_key_write(int fd, std::size_t count, std::int64_t) {
  if (fd == kill_on_write_fd) ::kill(::getpid(), SIGKILL);
  return static_cast<long>(count);
}

// Runs body in a child process as account uid, a member of kGroup only.
ChildExit as_account(uid_t uid, const std::function<int()>& body) {
  return xol::test::as_account(uid, kGroup, body);
}

int insert_through(const std::string& path, const KeyRecord& r, bool die_after_commit = false) {
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  XOL_CHILD_CHECK(fd >= 0);
  if (die_after_commit) {
    kill_on_write_fd = fd;
    platform::set_write_fault_hook(kill_on_key_write);
  }
  const int rc = xol_btree_insert(fd, const_cast<KeyRecord*>(&r));
  if (rc != 0) std::fprintf(stderr, "insert: %s\n", platform::take_last_reason().c_str());
  vyr_closef(fd);
  return rc;
}

// 0 when every record is found whole through path; else how many were not,
// or -1 for each search that failed.
int missing_through(const std::string& path, const std::vector<KeyRecord>& records) {
  int fd = vyr_openf(path.c_str(), 0, 0);
  XOL_CHILD_CHECK(fd >= 0);
  int missing = 0;
  for (const KeyRecord& r : records) {
    KeyRecord found{};
    Timestamp at = r.start;
    const int outcome = xol_btree_search(fd, r.id, &at, &found);
    if (outcome != SEARCH_FOUND || !same_bytes(found, r)) {
      if (outcome == SEARCH_READ_FAILED)
        std::fprintf(stderr, "search: %s\n", platform::take_last_reason().c_str());
      ++missing;
    }
  }
  vyr_closef(fd);
  return missing;
}

class SharedKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  }
  // A folder of the group (2770) with a key file of account owner (0660).
  std::string make_group_key_file(const TempDir& dir, uid_t owner) {
    EXPECT_EQ(::chown(dir.path().c_str(), 0, kGroup), 0);
    EXPECT_EQ(::chmod(dir.path().c_str(), 02770), 0);
    std::string path = dir.file("keys.dat");
    ::close(create_empty_key_file(path));
    EXPECT_EQ(::chown(path.c_str(), owner, kGroup), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0660), 0);
    return path;
  }
};

TEST_F(SharedKeyFileTest, AccountsOfOneGroupShareTheJournalInEveryOrder) {
  std::vector<uid_t> order = {46101, 46102, 46103};  // the first owns the key file
  const uid_t owner = order[0];
  std::sort(order.begin(), order.end());
  do {
    SCOPED_TRACE("first use by " + std::to_string(order[0]) + ", then " + std::to_string(order[1]) +
                 ", " + std::to_string(order[2]));
    TempDir dir;
    const std::string path = make_group_key_file(dir, owner);
    const std::string journal = path + btree::kJournalSuffix;
    std::vector<KeyRecord> written;
    // The first account only searches: that makes no journal.
    EXPECT_EQ(as_account(order[0], [&] { return missing_through(path, {}); }), 0);
    EXPECT_NE(::access(journal.c_str(), F_OK), 0);
    for (int i = 0; i < 3; ++i) {
      written.push_back(make_record(7, 100 * i, 100 * i + 50, static_cast<int>(order[i])));
      // The second account is killed right after its change is committed.
      const ChildExit rc =
          as_account(order[i], [&] { return insert_through(path, written.back(), i == 1); });
      EXPECT_EQ(rc, i == 1 ? 128 + SIGKILL : 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    for (uid_t account : order)
      EXPECT_EQ(as_account(account, [&] { return missing_through(path, written); }), 0)
          << "account " << account;
    // Changes go on for everybody, the killed one's change kept.
    for (int i = 0; i < 3; ++i) {
      written.push_back(make_record(8, 10 * i, 10 * i + 5, static_cast<int>(order[i])));
      EXPECT_EQ(as_account(order[i], [&] { return insert_through(path, written.back()); }), 0);
    }
    for (uid_t account : order)
      EXPECT_EQ(as_account(account, [&] { return missing_through(path, written); }), 0);
  } while (std::next_permutation(order.begin(), order.end()));
}

// How a journal is refused, set up as root on a journal an insert made.
struct Distrust {
  const char* what;
  void (*spoil)(const std::string& journal);
};

TEST_F(SharedKeyFileTest, AnUntrustedJournalIsRefusedAndReportedAsSuch) {
  const Distrust cases[] = {
      {"writable by others", [](const std::string& j) { ::chmod(j.c_str(), 0666); }},
      {"owned by an account outside the group",
       [](const std::string& j) {
         ::chown(j.c_str(), 46199, 46199);
         ::chmod(j.c_str(), 0640);
       }},
      {"group-writable by another group",
       [](const std::string& j) { ::chown(j.c_str(), 46102, 46199); }},
      {"a symbolic link",
       [](const std::string& j) {
         ::rename(j.c_str(), (j + ".real").c_str());
         ::symlink((j + ".real").c_str(), j.c_str());
       }},
      {"a FIFO",
       [](const std::string& j) {
         ::unlink(j.c_str());
         ::mkfifo(j.c_str(), 0660);
       }},
      {"a second name of another file",
       [](const std::string& j) { ::link(j.c_str(), (j + ".twin").c_str()); }},
  };
  for (const Distrust& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = make_group_key_file(dir, 46101);
    const KeyRecord r = make_record(3, 10, 20, 1);
    ASSERT_EQ(as_account(46102, [&] { return insert_through(path, r); }), 0);
    c.spoil(path + btree::kJournalSuffix);
    const ChildExit outcome = as_account(46103, [&] {
      int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
      KeyRecord found{};
      Timestamp at = r.start;
      XOL_CHILD_CHECK_EQ(xol_btree_search(fd, r.id, &at, &found), SEARCH_READ_FAILED);
      const std::string why = platform::take_last_reason();
      XOL_CHILD_CHECK(why.find("keys.dat-journal") != std::string::npos);
      KeyRecord another = make_record(4, 1, 2);
      XOL_CHILD_CHECK_EQ(xol_btree_insert(fd, &another), 1);
      // The checker reads the key file and says what the journal is.
      vyr_lockf_write(fd);
      btree::KeyFileReport report = btree::check_key_file(fd, nullptr, true);
      vyr_unlockf(fd);
      XOL_CHILD_CHECK(report.ok);
      XOL_CHILD_CHECK_EQ(report.records, 1);
      XOL_CHILD_CHECK(report.journal.find("journal") != std::string::npos);
      std::fprintf(stderr, "%s\n", report.journal.c_str());
      return 0;
    });
    EXPECT_EQ(outcome, 0);
  }
}

TEST(KeyFileNames, SearchesAndChecksMakeNoJournal) {
  TempDir dir;
  const std::string path = dir.file("copy.dat");
  ::close(create_empty_key_file(path));
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  KeyRecord found{};
  Timestamp at{1, 0};
  EXPECT_EQ(xol_btree_search(fd, 1, &at, &found), SEARCH_NO_RECORD);
  EXPECT_EQ(xol_btree_last_search(fd, 1, &found), SEARCH_NO_RECORD);
  ASSERT_EQ(vyr_lockf_write(fd), 0);
  EXPECT_TRUE(btree::check_key_file(fd, nullptr, true).ok);
  vyr_unlockf(fd);
  EXPECT_NE(::access((path + btree::kJournalSuffix).c_str(), F_OK), 0);
  KeyRecord r = make_record(1, 1, 2);
  EXPECT_EQ(xol_btree_insert(fd, &r), 0);  // the first change makes it
  EXPECT_EQ(::access((path + btree::kJournalSuffix).c_str(), F_OK), 0);
  vyr_closef(fd);
}

TEST(KeyFileNames, AHardLinkedKeyFileTakesNoChangeAndNoAnswerIsWrong) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  const std::string twin = dir.file("twin.dat");
  ::close(create_empty_key_file(path));
  std::vector<KeyRecord> written = {make_record(1, 10, 20, 1), make_record(1, 30, 40, 2)};
  ASSERT_EQ(run_in_child([&] { return insert_through(path, written[0]); }), 0);
  ASSERT_EQ(run_in_child([&] { return insert_through(path, written[1], true); }), 128 + SIGKILL);
  ASSERT_EQ(::link(path.c_str(), twin.c_str()), 0);
  const KeyRecord third = make_record(1, 50, 60, 3);
  EXPECT_EQ(run_in_child([&] { return insert_through(twin, third); }), 1);
  EXPECT_EQ(run_in_child([&] { return insert_through(path, third); }), 1);
  EXPECT_EQ(run_in_child([&] { return missing_through(path, written); }), 0);
  // Through the second name the committed change beside the first is not
  // seen: the searches refuse rather than answer without it.
  EXPECT_EQ(run_in_child([&] { return missing_through(twin, written); }), 2);
  ASSERT_EQ(::unlink(twin.c_str()), 0);
  EXPECT_EQ(run_in_child([&] { return insert_through(path, third); }), 0);
  written.push_back(third);
  EXPECT_EQ(run_in_child([&] { return missing_through(path, written); }), 0);
}

// A descriptor bound by its earlier changes: a name added since is seen
// by the next hold's first change.
TEST(KeyFileNames, AHardLinkMadeUnderABoundDescriptorStopsItsNextChange) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  const std::string twin = dir.file("twin.dat");
  ::close(create_empty_key_file(path));
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  ASSERT_GE(fd, 0);
  KeyRecord r = make_record(3, 1, 2);
  ASSERT_EQ(xol_btree_insert(fd, &r), 0);
  r = make_record(3, 3, 4);
  ASSERT_EQ(xol_btree_insert(fd, &r), 0);  // through the binding
  ASSERT_EQ(::link(path.c_str(), twin.c_str()), 0);
  KeyRecord refused = make_record(3, 5, 6);
  EXPECT_EQ(xol_btree_insert(fd, &refused), 1);
  EXPECT_NE(platform::take_last_reason().find("hard links"), std::string::npos);
  ASSERT_EQ(::unlink(twin.c_str()), 0);
  EXPECT_EQ(xol_btree_insert(fd, &refused), 0);
  KeyRecord found{};
  Timestamp at = refused.start;
  EXPECT_EQ(xol_btree_search(fd, refused.id, &at, &found), SEARCH_FOUND);
  vyr_closef(fd);
}

TEST(KeyFileNames, AChangeToARemovedOrReplacedKeyFileIsRefused) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  ::close(create_empty_key_file(path));
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by rename" : "removed");
    int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    KeyRecord r = make_record(2, 1, 2);
    ASSERT_EQ(xol_btree_insert(fd, &r), 0);
    if (replaced) {
      ::close(create_empty_key_file(dir.file("new.dat")));
      ASSERT_EQ(::rename(dir.file("new.dat").c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    KeyRecord lost = make_record(2, 5, 6);
    EXPECT_EQ(xol_btree_insert(fd, &lost), 1);
    EXPECT_NE(platform::take_last_reason().find("open it again by name"), std::string::npos);
    KeyRecord found{};
    Timestamp at = r.start;
    EXPECT_EQ(xol_btree_search(fd, r.id, &at, &found), SEARCH_FOUND);  // reading goes on
    vyr_closef(fd);
    if (!replaced) ::close(create_empty_key_file(path));
  }
}

TEST(KeyFileNames, AStaleJournalIsNotAppliedToANewKeyFileWithTheSameInode) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  ::close(create_empty_key_file(path));
  const KeyRecord kept = make_record(5, 1, 2, 1);
  ASSERT_EQ(run_in_child([&] { return insert_through(path, kept); }), 0);
  // A writer killed after its commit leaves the journal committed.
  ASSERT_EQ(run_in_child([&] { return insert_through(path, make_record(5, 3, 4, 2), true); }),
            128 + SIGKILL);
  struct stat old {};
  ASSERT_EQ(::stat(path.c_str(), &old), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // ext4 hands a freed inode out again once the removal is committed to its
  // log: write it out, then make new files until one gets the old inode (a
  // few rounds, as other processes may make files meanwhile); it becomes the
  // new key file.
  std::vector<std::string> made;
  bool reused = false;
  for (int round = 0; round < 8 && !reused; ++round) {
    ::sync();
    for (int i = 0; i < 64 && !reused; ++i) {
      made.push_back(dir.file("candidate" + std::to_string(made.size())));
      ::close(create_empty_key_file(made.back()));
      struct stat st {};
      ::stat(made.back().c_str(), &st);
      reused = st.st_ino == old.st_ino;
    }
  }
  if (!reused) GTEST_SKIP() << "the file system gave no new file the old inode";
  ASSERT_EQ(::rename(made.back().c_str(), path.c_str()), 0);
  // The new, empty key file holds nothing: the old change is not redone
  // into it, neither by a search nor by a change.
  EXPECT_EQ(run_in_child([&] { return missing_through(path, {kept}); }), 1);
  const KeyRecord fresh = make_record(6, 1, 2, 3);
  EXPECT_EQ(run_in_child([&] { return insert_through(path, fresh); }), 0);
  int fd = vyr_openf(path.c_str(), 0, 0);
  std::vector<KeyRecord> records;
  EXPECT_TRUE(btree::check_key_file(fd, &records).ok);
  vyr_closef(fd);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(same_bytes(records[0], fresh));
}

TEST(KeyFileNames, AJournalHalfMadeByAKilledProcessGoesWithTheNextOne) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  ::close(create_empty_key_file(path));
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string journal = path + btree::kJournalSuffix;
  const std::string dead = journal + "." + std::to_string(gone) + ".Ab12Cd";
  const std::string live = journal + ".1.Ab12Cd";  // init's: a live process
  for (const std::string& name : {dead, live})
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(run_in_child([&] { return insert_through(path, make_record(7, 1, 2, 1)); }), 0);
  EXPECT_NE(::access(journal.c_str(), F_OK), -1);
  EXPECT_EQ(::access(dead.c_str(), F_OK), -1);
  EXPECT_EQ(::access(live.c_str(), F_OK), 0);
}

TEST(KeyFileNames, AJournalRemovedUnderAProcessIsLetGoOf) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  ::close(create_empty_key_file(path));
  int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  const KeyRecord first = make_record(3, 1, 2, 1), second = make_record(3, 5, 6, 2);
  ASSERT_EQ(xol_btree_insert(fd, const_cast<KeyRecord*>(&first)), 0);
  // The journal goes; another process makes a new one and dies after its commit.
  // Changes look for the journal's name at most every 50 ms.
  ASSERT_EQ(::unlink((path + btree::kJournalSuffix).c_str()), 0);
  ::usleep(60000);
  ASSERT_EQ(run_in_child([&] { return insert_through(path, second, true); }), 128 + SIGKILL);
  // This process reads through the new journal, then completes it.
  EXPECT_EQ(missing_through(path, {first, second}), 0);
  KeyRecord found{};
  Timestamp at = second.start;
  EXPECT_EQ(xol_btree_search(fd, second.id, &at, &found), SEARCH_FOUND);
  KeyRecord third = make_record(3, 9, 10, 3);
  EXPECT_EQ(xol_btree_insert(fd, &third), 0);
  vyr_closef(fd);
  EXPECT_EQ(run_in_child([&] { return missing_through(path, {first, second, third}); }), 0);
}

TEST(KeyFileNames, ANewKeyFileTakesOverTheJournalBesideIt) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  ::close(create_empty_key_file(path));
  ASSERT_EQ(run_in_child([&] { return insert_through(path, make_record(5, 1, 2, 1)); }), 0);
  ASSERT_EQ(run_in_child([&] { return insert_through(path, make_record(5, 3, 4, 2), true); }),
            128 + SIGKILL);
  // A new key file in the old one's place: the old file's committed change
  // is never read through nor applied, and the first change takes the
  // journal over for the new file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int fd = create_empty_key_file(path);
  EXPECT_EQ(run_in_child([&] { return missing_through(path, {make_record(5, 3, 4, 2)}); }), 1);
  KeyRecord mine = make_record(5, 7, 8, 3);
  ASSERT_EQ(xol_btree_insert(fd, &mine), 0);
  const std::string journal = read_file(path + btree::kJournalSuffix);
  ASSERT_EQ(journal.size(), btree::kJournalSize);
  btree::JournalHeader header;
  std::memcpy(&header, journal.data(), sizeof header);
  EXPECT_EQ(header.state, btree::kJournalIdle);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(header.key_inode, st.st_ino);
  vyr_closef(fd);
  EXPECT_EQ(run_in_child([&] { return missing_through(path, {mine}); }), 0);
  EXPECT_EQ(run_in_child([&] { return missing_through(path, {make_record(5, 1, 2, 1)}); }), 1);
}

}  // namespace
}  // namespace xol::test
