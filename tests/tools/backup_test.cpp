// Backups of a live key file: a point of the file's history, never anything
// partial at the destination, and a killed backup's marks no writer follows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"
#include "vyr.h"
#include "xolsys.h"

namespace fs = std::filesystem;
using namespace xol::tools_test;

namespace {

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(folder, ignored))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupTest : public ToolsTest {
 protected:
  std::string lock_file(int file_set) const {
    return arcs("backup/fileset" + std::to_string(file_set) + "-backup.lock");
  }
  // The copy a running backup names in its lock file; "" while none.
  std::string running_copy(int file_set) const {
    const std::string where = xol::test::read_file(lock_file(file_set));
    const std::size_t line = where.find('\n');
    if (line == std::string::npos || where.size() < line + 3) return "";
    return where.substr(line + 1, where.size() - line - 2);
  }
};

// A writer killed after its change was committed, before the change reached
// the key file: the backup holds the change, as every later reader sees it.
TEST_F(BackupTest, AKilledWritersCommittedChangeIsInTheCopy) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(100, 400)).code, 0);
  const std::string path = arcs("arc1/keys.dat");
  const int pid = xol::test::start_child([&] {
    const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    // The first write to the key file comes after the commit.
    xol::platform::set_write_fault_hook([](int, std::size_t, std::int64_t) -> long {
      ::raise(SIGKILL);
      return -1;
    });
    KeyRecord r{};
    r.id = 100;
    r.start = {7777, 0};
    r.end = {-1, -1};
    return xol_btree_insert(fd, &r) == 0 ? 0 : 2;
  });
  ASSERT_EQ(xol::test::wait_child(pid), 128 + SIGKILL);
  Outcome backup = run({"xolkey", "-a", "1", "backup", data_file("copy.dat")});
  ASSERT_EQ(backup.code, 0) << backup.err;
  EXPECT_FALSE(fs::exists(data_file("copy.dat-journal")));
  Outcome restored = run({"xolkey", "-a", "2", "restore", data_file("copy.dat")});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_FALSE(fs::exists(data_file("copy.dat-journal")));  // restore made none either
  Outcome found = run({"xolkey", "-a", "2", "search", "100", "7777"});
  EXPECT_EQ(found.out, "found 100,7777.000000,open,0,0,0,0\n") << found.err;
  EXPECT_EQ(run({"xolkey", "-a", "2", "dump"}).out, run({"xolkey", "-a", "1", "dump"}).out);
}

// A backup that cannot finish says why, with the system's reason, and leaves
// nothing: no partial file at DEST, no new file beside it, a link's target as
// it was.
TEST_F(BackupTest, AFailedBackupSaysWhyAndLeavesNothing) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 30000)).code, 0);
  fs::create_directories(data_file("linked"));
  xol::test::write_file(data_file("victim"), "precious");
  fs::create_symlink(data_file("victim"), data_file("linked/copy.dat"));
  struct Case {
    const char* what;
    std::string dest;
    std::string reason;
    bool needs_root;
  };
  const Case cases[] = {
      {"missing folder", data_file("no/such/folder/copy.dat"), "No such file or directory", false},
      {"planted link", data_file("linked/copy.dat"), "is not a regular file", false},
      {"full file system", data_file("small/copy.dat"), "No space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fs::path(c.dest).parent_path();
    if (c.needs_root) {
      if (::geteuid() != 0) {
        std::fprintf(stderr, "skipped the %s case: needs root\n", c.what);
        continue;
      }
      fs::create_directories(folder);
      ASSERT_EQ(::mount("xolbackup", folder.c_str(), "tmpfs", 0, "size=1m"), 0);
    }
    const std::vector<std::string> before = entries_of(folder);
    Outcome out = run({"xolkey", "-a", "1", "backup", c.dest});
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(count_lines(out.err), 1) << out.err;
    EXPECT_NE(out.err.find(c.reason), std::string::npos) << out.err;
    EXPECT_EQ(entries_of(folder), before);
    if (c.needs_root) {
      ASSERT_EQ(::umount(folder.c_str()), 0);
    }
  }
  EXPECT_EQ(xol::test::read_file(data_file("victim")), "precious");
  EXPECT_TRUE(fs::is_symlink(data_file("linked/copy.dat")));
  // The marks are cleared: the next backup runs.
  Outcome ok = run({"xolkey", "-a", "1", "backup", data_file("copy.dat")});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(entries_of(data_dir() + "/no"), std::vector<std::string>{});
}

// A killed backup leaves its marks in the image and its unfinished copy:
// writers see that no backup holds the lock file and stop mirroring into
// that copy, and the next backup takes over and removes it.
TEST_F(BackupTest, AKilledBackupIsNoLongerFollowedAndIsTakenOver) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 30000)).code, 0);
  Process backup;
  ASSERT_TRUE(
      backup.start({tool("xolkey"), "-a", "1", "--pause-ms=100", "backup", data_file("copy.dat")}));
  std::string copy;
  for (int waited = 0; waited < 1000; ++waited, usleep(10000)) {
    copy = running_copy(1);
    if (!copy.empty() && xol::test::read_file(copy).size() >= std::size_t{10} * 65536) break;
  }
  ASSERT_GE(xol::test::read_file(copy).size(), 10u * 65536) << copy;
  ASSERT_EQ(::kill(backup.pid(), SIGKILL), 0);
  backup.stop(SIGKILL);
  const std::string left = xol::test::read_file(copy);
  std::string batch;
  for (int id = 1; id <= 50; ++id) batch += "insert " + std::to_string(id) + " 5\n";
  ASSERT_EQ(run({"xolkey", "-a", "1", "batch"}, batch).code, 0);
  EXPECT_EQ(xol::test::read_file(copy), left) << "a writer mirrored into a dead backup's copy";
  // Taken over by a backup of another file set and by one of the same.
  Outcome other = run({"xolkey", "-a", "2", "backup", data_file("copy2.dat")});
  EXPECT_EQ(other.code, 0) << other.err;
  Outcome again = run({"xolkey", "-a", "1", "backup", data_file("copy.dat")});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(run({"xolkey", "-a", "1", "dump"}).out, [&] {
    Outcome r = run({"xolkey", "-a", "3", "restore", data_file("copy.dat")});
    EXPECT_EQ(r.code, 0) << r.err;
    return run({"xolkey", "-a", "3", "dump"}).out;
  }());
}

// The lock file left by another account's backup (the service's, say) is
// replaced by one of this backup's account: writers trust a copy only when
// its owner is the lock file's, and must still mirror into this one.
TEST_F(BackupTest, ALockFileOfAnotherAccountIsTakenOverAndWritersStillReachTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 30000)).code, 0);
  fs::create_directories(arcs("backup"));
  xol::test::write_file(lock_file(1), "");
  ASSERT_EQ(::chown(lock_file(1).c_str(), 54321, 54321), 0);
  Process backup;
  ASSERT_TRUE(
      backup.start({tool("xolkey"), "-a", "1", "--pause-ms=100", "backup", data_file("copy.dat")}));
  for (int waited = 0; waited < 1000; ++waited, usleep(10000)) {
    const std::string copy = running_copy(1);
    if (!copy.empty() && xol::test::read_file(copy).size() >= std::size_t{10} * 65536) break;
  }
  std::string batch;
  for (int i = 0; i < 600; ++i)
    batch += "update " + std::to_string(1 + i % 50) + " " + std::to_string(1000 + 10 * (i / 50)) +
             " " + std::to_string(1005 + 10 * (i / 50)) + " 7 " + std::to_string(i) + "\n";
  ASSERT_EQ(run({"xolkey", "-a", "1", "batch"}, batch).code, 0);
  ASSERT_FALSE(running_copy(1).empty()) << "the backup ended before the writer";
  ASSERT_TRUE(backup.wait_for("done", 120)) << backup.out();
  backup.stop(0);
  struct stat st {};
  ASSERT_EQ(::stat(lock_file(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  Outcome restored = run({"xolkey", "-a", "2", "restore", data_file("copy.dat")});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(run({"xolkey", "-a", "2", "dump"}).out, run({"xolkey", "-a", "1", "dump"}).out);
}

}  // namespace
