// Journals that must not be applied, and key files that must not be
// changed, each with its reason: a committed change whose entries lie far
// past the file's end, a stale copy of a committed journal put back, a key
// file mounted at a second name; and journals made anew where nothing is
// lost by it: one whose header never reached the storage, one of an earlier
// version, one this account cannot write.  A change on a full disk says so.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "btree/journal_format.h"
#include "btree/key_file_table.h"
#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

constexpr gid_t kGroup = 46300;  // numeric ids: no account is made
constexpr uid_t kMember = 46301;

// Every write to the key file open as failing_fd fails: a change commits
// its journal and then cannot write, leaving the journal committed.
int failing_fd = -1;
long fail_key_writes(int fd, std::size_t count, std::int64_t) {
  return fd == failing_fd ? -1 : static_cast<long>(count);
}

class JournalAudit : public KeyFileTest {
 protected:
  std::string journal() const { return path_ + btree::kJournalSuffix; }

  KeyRecord rec(int i) const { return make_record(1 + i % 5, 100 + i * 10, 105 + i * 10, i); }

  void insert_all(int from, int to) {
    for (int i = from; i < to; ++i) {
      KeyRecord r = rec(i);
      ASSERT_EQ(xol_btree_insert(fd_, &r), 0) << i;
    }
  }

  // Inserts r with every write to the key file failing: the journal keeps
  // the committed insert.
  void commit_without_writing(KeyRecord r) {
    failing_fd = fd_;
    platform::set_write_fault_hook(fail_key_writes);
    EXPECT_NE(xol_btree_insert(fd_, &r), 0);
    platform::set_write_fault_hook(nullptr);
    failing_fd = -1;
  }

  int search(const KeyRecord& r, KeyRecord* found = nullptr) {
    KeyRecord got{};
    Timestamp at = r.start;
    const int outcome = xol_btree_search(fd_, r.id, &at, &got);
    if (found != nullptr) *found = got;
    return outcome;
  }

  bool found_whole(const KeyRecord& r) {
    KeyRecord got{};
    return search(r, &got) == SEARCH_FOUND && same_bytes(got, r);
  }

  // Every operation is refused with a reason holding `words`, and neither
  // the key file nor the journal changes.
  void expect_refused_everywhere(const std::string& words) {
    const std::string keys = read_file(path_), kept = read_file(journal());
    platform::take_last_reason();
    KeyRecord r = rec(900);
    EXPECT_NE(xol_btree_insert(fd_, &r), 0);
    EXPECT_NE(platform::take_last_reason().find(words), std::string::npos);
    EXPECT_EQ(search(rec(0)), SEARCH_READ_FAILED);
    EXPECT_NE(platform::take_last_reason().find(words), std::string::npos);
    const btree::KeyFileReport report = btree::check_key_file(fd_);
    EXPECT_NE(report.journal.find(words), std::string::npos) << report.journal;
    EXPECT_EQ(read_file(path_), keys);
    EXPECT_EQ(read_file(journal()), kept);
  }

  // Moves the refused journal away: the next change makes a new one.
  void move_journal_away() {
    ASSERT_EQ(::rename(journal().c_str(), (journal() + ".kept").c_str()), 0);
    ::usleep(60000);  // the journal's name is looked for every 50 ms
  }
};

TEST_F(JournalAudit, EntriesFarPastTheEndAreDamageNeverApplied) {
  struct Case {
    const char* name;
    std::int64_t offset;
  };
  for (const Case c : {Case{"near the end of the 64-bit range", INT64_MAX - 100},
                       Case{"at 4 TiB", std::int64_t{4} << 40}, Case{"negative", -5096}}) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_NO_FATAL_FAILURE(insert_all(0, 20));
    commit_without_writing(rec(20));
    {
      // The committed entry moved, its checksum made to match: hostile.
      btree::KeyFileHandle use;
      std::int64_t size = 0;
      ASSERT_EQ(use.open(fd_, false, &size), btree::Result::kOk);
      ASSERT_EQ(use.header()->state, btree::kJournalCommitted);
      use.header()->entries[0].offset = c.offset;
      use.header()->checksum = use.checksum();
    }
    const off_t size_before = ::lseek(fd_, 0, SEEK_END);
    expect_refused_everywhere("past the key file's end");
    EXPECT_EQ(::lseek(fd_, 0, SEEK_END), size_before);
    move_journal_away();
    KeyRecord later = rec(21);
    EXPECT_EQ(xol_btree_insert(fd_, &later), 0);
    EXPECT_TRUE(found_whole(rec(0)));
    EXPECT_EQ(checked_records().size(), 21u);
  }
}

TEST_F(JournalAudit, AStaleCommittedJournalPutBackIsRefused) {
  ASSERT_NO_FATAL_FAILURE(insert_all(0, 300));  // a few levels: splits on the way
  const KeyRecord committed = rec(300);
  commit_without_writing(committed);
  const std::string stale = read_file(journal());
  // The next change completes it; later changes delete records and more.
  ASSERT_NO_FATAL_FAILURE(insert_all(301, 320));
  ASSERT_TRUE(found_whole(committed));
  for (int i = 0; i < 300; i += 3) {
    KeyRecord r = rec(i);
    ASSERT_EQ(xol_btree_delete(fd_, &r), 0);
  }
  KeyRecord gone = committed;
  ASSERT_EQ(xol_btree_delete(fd_, &gone), 0);
  const std::vector<KeyRecord> acknowledged = checked_records();
  // Put back over the live journal, as a restore of old files would.
  write_file(journal(), stale);
  expect_refused_everywhere("not of the key file's present state");
  move_journal_away();
  EXPECT_EQ(checked_records().size(), acknowledged.size());
  EXPECT_NE(search(committed), SEARCH_FOUND);
  EXPECT_TRUE(found_whole(rec(1)));
  EXPECT_FALSE(found_whole(rec(0)));
}

// A redo whose write fell short and then failed, the process going on,
// leaves one node part new and part old: the next change completes it.
long half_then_fail(int fd, std::size_t count, std::int64_t) {
  if (fd != failing_fd) return static_cast<long>(count);
  static int calls = 0;
  return ++calls == 1 ? static_cast<long>(count / 2) : -1;
}

TEST_F(JournalAudit, ARedoThatFailedMidwayIsCompleted) {
  ASSERT_NO_FATAL_FAILURE(insert_all(0, 200));
  const KeyRecord r = rec(200);
  commit_without_writing(r);
  failing_fd = fd_;
  platform::set_write_fault_hook(half_then_fail);
  KeyRecord next = rec(201);
  EXPECT_NE(xol_btree_insert(fd_, &next), 0);
  platform::set_write_fault_hook(nullptr);
  EXPECT_TRUE(found_whole(r));
  EXPECT_EQ(xol_btree_insert(fd_, &next), 0);
  EXPECT_TRUE(found_whole(next));
  EXPECT_EQ(checked_records().size(), 202u);
}

TEST_F(JournalAudit, AJournalNeverWrittenCountsAsAbsent) {
  ASSERT_NO_FATAL_FAILURE(insert_all(0, 10));
  vyr_closef(fd_);
  // The name reached the storage, the bytes did not: zeros of the whole size.
  ASSERT_EQ(::unlink(journal().c_str()), 0);
  write_file(journal(), std::string(btree::kJournalSize, '\0'));
  fd_ = vyr_openf(path_.c_str(), VYR_O_RDWR, 0);
  EXPECT_TRUE(found_whole(rec(3)));
  KeyRecord r = rec(10);
  EXPECT_EQ(xol_btree_insert(fd_, &r), 0);
  EXPECT_EQ(read_file(journal()).compare(0, 8, std::string(btree::kJournalMagic, 8)), 0);
  EXPECT_EQ(checked_records().size(), 11u);
}

// ---- other accounts, mounts and full disks (as root) --------------------------

bool root() { return ::geteuid() == 0; }

// The member's own process: this one lets go of the key file first, so the
// child inherits no journal this account opened.
ChildExit insert_as_member(const std::string& path, int* fd, const KeyRecord& r, std::string* why) {
  vyr_closef(*fd);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {92, "pipe failed"};
  ChildExit status = as_account(kMember, kGroup, [&] {
    ::close(pipe_fds[0]);
    const int member_fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    XOL_CHILD_CHECK(member_fd >= 0);
    const int rc = xol_btree_insert(member_fd, const_cast<KeyRecord*>(&r));
    const std::string reason = platform::take_last_reason();
    XOL_CHILD_CHECK(::write(pipe_fds[1], reason.data(), reason.size()) >= 0);
    return rc;
  });
  ::close(pipe_fds[1]);
  char buffer[4096];
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  why->assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  *fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  return status;
}

// The key file was root's and 0644 when its journal was made; it was then
// given to the historian group as 0660.  A member's change makes an idle
// journal anew; a committed one is reported with what to do.
TEST_F(JournalAudit, AGroupMemberRemakesAnIdleJournalItCannotWrite) {
  if (!root()) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(insert_all(0, 10));
  ASSERT_EQ(::chmod(journal().c_str(), 0644), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 02770), 0);
  ASSERT_EQ(::chown(path_.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0660), 0);
  std::string why;
  EXPECT_EQ(insert_as_member(path_, &fd_, rec(10), &why), 0) << why;
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(checked_records().size(), 11u);

  // Committed, and not writable by the member: reported, left alone.
  commit_without_writing(rec(11));
  ASSERT_EQ(::chown(journal().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(journal().c_str(), 0644), 0);
  const std::string kept = read_file(journal());
  EXPECT_NE(insert_as_member(path_, &fd_, rec(12), &why), 0);
  EXPECT_NE(why.find("holds a committed change"), std::string::npos) << why;
  EXPECT_EQ(read_file(journal()), kept);
  KeyRecord r = rec(13);
  EXPECT_EQ(xol_btree_insert(fd_, &r), 0);  // the owner completes it
  EXPECT_EQ(checked_records().size(), 13u);
}

TEST_F(JournalAudit, AKeyFileMountedAtASecondNameIsRefusedThere) {
  if (!root()) GTEST_SKIP() << "needs root to mount";
  ASSERT_NO_FATAL_FAILURE(insert_all(0, 10));
  TempDir other;
  const std::string second = other.file("keys.dat");
  write_file(second, "");
  if (::mount(path_.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not allowed here: " << std::strerror(errno);
  const int fd = vyr_openf(second.c_str(), VYR_O_RDWR, 0);
  ASSERT_GE(fd, 0);
  platform::take_last_reason();
  KeyRecord r = rec(10);
  EXPECT_NE(xol_btree_insert(fd, &r), 0);
  EXPECT_NE(platform::take_last_reason().find("mount the folder"), std::string::npos);
  KeyRecord got{};
  Timestamp at = rec(0).start;
  EXPECT_EQ(xol_btree_search(fd, rec(0).id, &at, &got), SEARCH_READ_FAILED);
  vyr_closef(fd);
  EXPECT_EQ(::umount2(second.c_str(), MNT_DETACH), 0);
  EXPECT_NE(::access((second + btree::kJournalSuffix).c_str(), F_OK), 0);
  // Through its own name it is changed as ever.
  EXPECT_EQ(xol_btree_insert(fd_, &r), 0);
  EXPECT_EQ(checked_records().size(), 11u);
}

TEST_F(JournalAudit, AChangeOnAFullDiskSaysSoAndLosesNothing) {
  if (!root()) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir mount_point;
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  const std::string path = mount_point.file("keys.dat");
  {
    const int fd = create_empty_key_file(path);
    KeyRecord r = rec(0);
    ASSERT_EQ(xol_btree_insert(fd, &r), 0);  // the journal is made, its blocks reserved
    // The rest of the space goes to another file.
    const int filler = ::open(mount_point.file("filler").c_str(), O_CREAT | O_WRONLY, 0600);
    std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    platform::take_last_reason();
    int acknowledged = 1, failed = 0;
    std::string why;
    for (int i = 1; i < 2000 && failed == 0; ++i) {
      KeyRecord next = rec(i);
      if (xol_btree_insert(fd, &next) == 0) {
        ++acknowledged;
      } else {
        ++failed;
        why = platform::take_last_reason();
      }
    }
    ASSERT_EQ(failed, 1);
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(why.find(path), std::string::npos) << why;
    // Every acknowledged change is there, and once there is room the next
    // change goes in.
    std::vector<KeyRecord> records;
    EXPECT_TRUE(btree::check_key_file(fd, &records).ok);
    EXPECT_EQ(static_cast<int>(records.size()), acknowledged);
    ASSERT_EQ(::unlink(mount_point.file("filler").c_str()), 0);
    KeyRecord later = rec(acknowledged);
    EXPECT_EQ(xol_btree_insert(fd, &later), 0);
    records.clear();
    EXPECT_TRUE(btree::check_key_file(fd, &records).ok);
    EXPECT_EQ(static_cast<int>(records.size()), acknowledged + 1);
    vyr_closef(fd);
  }
  EXPECT_EQ(::umount2(mount_point.path().c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace xol::test
