// Files replaced under live processes: compactions while writers come and
// go, temporaries of killed rewrites, edits of config.dat at once, and the
// folders and key files the server makes.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace fs = std::filesystem;
using namespace xol::tools_test;

namespace {

// Names in `folder` that start with `prefix` and go on with a pid and a dot.
std::vector<std::string> rewrites_of(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
        std::isdigit(static_cast<unsigned char>(name[prefix.size()])))
      names.push_back(name);
  }
  return names;
}

// The pid of a process that has ended.
int ended_pid() {
  const int pid = xol::test::start_child([] { return 0; });
  xol::test::wait_child(pid);
  return pid;
}

using ReplaceTest = ToolsTest;

// Every insert `xolkey insert` acknowledged survives compactions made while
// writers attach every few milliseconds: a writer that waited for the old
// file's lock finds the file replaced and writes into the new one.
TEST_F(ReplaceTest, CompactionsKeepEveryAcknowledgedInsert) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 3000)).code, 0);
  Process writer;
  ASSERT_TRUE(writer.start({"/bin/sh", "-c",
                            "i=0; while [ $i -lt 150 ]; do i=$((i+1)); '" + tool("xolkey") +
                                "' -a 1 insert 777 $i 2>/dev/null; sleep 0.003; done; echo end"}));
  int compacted = 0;
  for (int c = 0; c < 200 && !writer.wait_for("end", 0); ++c) {
    compacted += run({"xolkey", "-a", "1", "compact"}).code == 0;
  }
  ASSERT_TRUE(writer.wait_for("end", 60));
  const Outcome written = writer.stop(0);
  std::set<std::string> acknowledged;
  std::istringstream lines(written.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("inserted 777,", 0) == 0)
      acknowledged.insert(line.substr(9, line.find(',', 13) - 9));
  EXPECT_GT(compacted, 0);
  EXPECT_GT(acknowledged.size(), 100u);
  const Outcome dump = run({"xolkey", "-a", "1", "dump"});
  for (const std::string& key : acknowledged)
    EXPECT_NE(dump.out.find("\n" + key + ","), std::string::npos) << key << " is gone";
  EXPECT_EQ(run({"xolkey", "-a", "1", "verify"}).code, 0);
}

// A key file replaced by rename under a running xolkey that opened it: its
// searches read the file the name has now and its inserts go there.
TEST_F(ReplaceTest, ALiveToolFollowsItsKeyFileToTheFileThatHasTheName) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 100)).code, 0);
  ASSERT_EQ(run({"xolkey", "-a", "2", "load"}, csv_records(500, 100)).code, 0);
  Process batch;
  ASSERT_TRUE(batch.start({"/bin/sh", "-c",
                           "(sleep 2; echo 'search 500 1000'; "
                           "echo 'insert 900 5') | exec '" +
                               tool("xolkey") + "' -a 1 batch"}));
  // Wait until xolkey (the shell's child) has the key file open.
  struct stat key {};
  ASSERT_EQ(::stat(arcs("arc1/keys.dat").c_str(), &key), 0);
  bool open = false;
  for (int waited = 0; waited < 500 && !open; ++waited, usleep(10000)) {
    std::error_code ignored;
    for (const auto& p : fs::directory_iterator("/proc", ignored)) {
      if (!std::isdigit(static_cast<unsigned char>(p.path().filename().string()[0]))) continue;
      for (const auto& e : fs::directory_iterator(p.path() / "fd", ignored)) {
        struct stat st {};
        open = open || (::stat(e.path().c_str(), &st) == 0 && st.st_ino == key.st_ino &&
                        st.st_dev == key.st_dev);
      }
    }
  }
  ASSERT_TRUE(open);
  usleep(200000);
  ASSERT_EQ(::rename(arcs("arc2/keys.dat").c_str(), arcs("arc1/keys.dat").c_str()), 0);
  ASSERT_TRUE(batch.wait_for("batch done"));
  const Outcome done = batch.stop(0);
  EXPECT_NE(done.out.find("found 500,1000"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("inserted 900,5"), std::string::npos) << done.out;
  EXPECT_NE(run({"xolkey", "-a", "1", "dump"}).out.find("\n900,5.000000,"), std::string::npos);
}

// A compaction killed while it writes its new file leaves that file; the
// next compaction removes it.  A leftover of config.dat's save goes with the
// next edit, while a live process's new file stays.
TEST_F(ReplaceTest, KilledRewritesLeaveNothingTheNextRunKeeps) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 200000)).code, 0);
  const std::string folder = arcs("arc1");
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    Process compaction;
    ASSERT_TRUE(compaction.start({tool("xolkey"), "-a", "1", "compact"}));
    for (int polls = 0; polls < 200000 && !killed; ++polls)
      killed = !rewrites_of(folder, "keys.dat.").empty() && ::kill(compaction.pid(), SIGKILL) == 0;
    compaction.stop(SIGKILL);
  }
  ASSERT_TRUE(killed) << "no compaction was caught writing";
  ASSERT_FALSE(rewrites_of(folder, "keys.dat.").empty());
  Outcome compacted = run({"xolkey", "-a", "1", "compact"});
  EXPECT_EQ(compacted.code, 0) << compacted.err;
  EXPECT_EQ(rewrites_of(folder, "keys.dat."), std::vector<std::string>{});
  EXPECT_EQ(run({"xolkey", "-a", "1", "verify"}).code, 0);

  const std::string dead = "config.dat." + std::to_string(ended_pid()) + ".Ab3dEf";
  const std::string live = "config.dat." + std::to_string(::getpid()) + ".Zy9xWv";
  xol::test::write_file(data_file(dead), "left by a killed edit");
  xol::test::write_file(data_file(live), "being written");
  ASSERT_EQ(run({"xolconfig", "add-repository", "LAB"}).code, 0);
  EXPECT_EQ(rewrites_of(data_dir(), "config.dat."), std::vector<std::string>{live});
}

// Two edits at once both land: the second waits for the first.
TEST_F(ReplaceTest, EditsAtOnceBothLand) {
  ASSERT_EQ(run({"xolconfig", "create"}).code, 0);
  ASSERT_EQ(run({"xolconfig", "add-repository", "BASE"}).code, 0);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    const std::string a = "A" + std::to_string(trial), b = "B" + std::to_string(trial);
    Process first, second;
    ASSERT_TRUE(first.start({tool("xolconfig"), "add-repository", a}));
    ASSERT_TRUE(second.start({tool("xolconfig"), "add-repository", b}));
    EXPECT_EQ(first.stop(0).code, 0);
    EXPECT_EQ(second.stop(0).code, 0);
    const Outcome printed = run({"xolconfig", "print"});
    EXPECT_NE(printed.out.find(a), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find(b), std::string::npos) << printed.out;
    ASSERT_EQ(run({"xolconfig", "remove-repository", a}).code, 0);
    ASSERT_EQ(run({"xolconfig", "remove-repository", b}).code, 0);
  }
}

// The folders the server makes are the historian group's (setgid, 2770),
// and a key file it makes anew replaces a journal left beside the name.
TEST_F(ReplaceTest, ServerMakesFoldersForTheGroupAndNewKeyFilesWithoutOldJournals) {
  start_server();
  server_.stop(SIGTERM);
  const std::string stale = "a journal of a key file that is gone";
  fs::remove(arcs("arc2/keys.dat"));
  xol::test::write_file(arcs("arc2/keys.dat-journal"), stale);
  fs::remove_all(arcs("arc3"));
  start_server();
  struct stat st {};
  ASSERT_EQ(::stat(arcs("arc3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_TRUE(fs::is_regular_file(arcs("arc3/keys.dat")));
  EXPECT_NE(xol::test::read_file(arcs("arc2/keys.dat-journal")), stale);
  EXPECT_EQ(run({"xolkey", "-a", "2", "insert", "5", "100"}).code, 0);
  EXPECT_EQ(run({"xolkey", "-a", "2", "dump"}).out, "5,100.000000,open,0,0,0,0\n");
  // So is the backup folder a backup makes.
  fs::remove_all(arcs("backup"));
  ASSERT_EQ(run({"xolkey", "-a", "2", "backup"}).code, 0);
  ASSERT_EQ(::stat(arcs("backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_TRUE(fs::is_regular_file(arcs("backup/fileset2-keys.dat")));
}

}  // namespace
