// What an operator runs a historian with, through the real tools on an
// instance of the test's own: a configuration built from nothing, loads that
// are safe to repeat, a backup taken while writers go on, a restore, and a
// compaction.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The dump's records by key (id,start), counting repeats.
std::map<std::string, int> keys_of(const std::string& dump) {
  std::map<std::string, int> keys;
  for (const std::string& line : lines_of(dump))
    ++keys[line.substr(0, line.find(',', line.find(',') + 1))];
  return keys;
}

class OperatorTest : public ToolsTest {
 protected:
  std::string dump(const std::string& file_set, const std::string& repository = "KHORUS") {
    Outcome d = run({"xolkey", "-r", repository, "-a", file_set, "dump"});
    EXPECT_EQ(d.code, 0) << d.err;
    return d.out;
  }
  std::string config_bytes() { return xol::test::read_file(data_file("config.dat")); }
};

TEST_F(OperatorTest, ConfigurationBuiltFromNothingReachesTheServer) {
  ASSERT_EQ(run({"xolconfig", "create"}).code, 0);
  EXPECT_EQ(run({"xolconfig", "create"}).code, 1);  // never over an existing one
  for (const std::vector<std::string>& edit :
       {std::vector<std::string>{"add-repository", "PLANT", "--file-sets=2"},
        {"add-repository", "LAB", "--path=/" + data_dir() + "/lab"},
        {"add-fileset", "PLANT"},
        {"set", "PLANT", "number_points=500", "timespan=86400"},
        {"set", "PLANT", "--fileset=3", "t1=2026-01-01T00:00:00Z"},
        {"rename-repository", "LAB", "TESTLAB"}}) {
    std::vector<std::string> argv{"xolconfig"};
    argv.insert(argv.end(), edit.begin(), edit.end());
    Outcome done = run(argv);
    ASSERT_EQ(done.code, 0) << edit[0] << ": " << done.err;
  }
  // Refused edits say why in one line and leave the file as it was.
  const std::string before = config_bytes();
  struct Refused {
    std::vector<std::string> argv;
    int code;
    std::string message;
  };
  const Refused refused[] = {
      {{"add-repository", "plant"}, 1, "a repository named 'PLANT' exists"},
      {{"add-repository", "A_NAME_TOO_LONG_X"}, 1, "1 to 15 characters"},
      {{"add-repository", "X", "--path=relative/"}, 1, "is not absolute"},
      {{"set", "PLANT", "number_points=5"}, 1, "number_points takes a number from 100"},
      {{"set", "PLANT", "colour=red"}, 1, "a repository has no field 'colour'"},
      {{"set", "PLANT", "--fileset=9", "size=1"}, 1, "the repository has 3 file sets"},
      {{"remove-repository", "NOPE"}, 2, "no repository 'NOPE'"},
  };
  for (const Refused& r : refused) {
    std::vector<std::string> argv{"xolconfig"};
    argv.insert(argv.end(), r.argv.begin(), r.argv.end());
    Outcome out = run(argv);
    EXPECT_EQ(out.code, r.code) << r.argv[0];
    EXPECT_EQ(count_lines(out.err), 1) << out.err;
    EXPECT_NE(out.err.find(r.message), std::string::npos) << out.err;
  }
  EXPECT_EQ(config_bytes(), before);
  Outcome dry = run({"xolconfig", "add-repository", "SPARE", "--dry-run"});
  EXPECT_NE(dry.out.find("   Name:            SPARE\n"), std::string::npos) << dry.out;
  EXPECT_EQ(config_bytes(), before);

  Outcome printed = run({"xolconfig", "print"});
  EXPECT_NE(printed.out.find("   Timespan:        86400 s (1 d)\n"), std::string::npos)
      << printed.out;
  EXPECT_NE(printed.out.find("   Size:            1048576000 bytes (1000 MiB)\n"),
            std::string::npos);

  start_server();
  Outcome image = run({"xolconfig", "image"});
  ASSERT_EQ(image.code, 0) << image.err;
  EXPECT_NE(image.out.find("REPOSITORY 0: PLANT"), std::string::npos) << image.out;
  EXPECT_NE(image.out.find("REPOSITORY 1: TESTLAB"), std::string::npos);
  EXPECT_NE(image.out.find("   points:          500\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() + "/arcs/PLANT/arc3/keys.dat"));
  EXPECT_EQ(run({"xolkey", "-r", "TESTLAB", "-a", "3", "insert", "1", "100"}).code, 0);
  // A change now says the running server does not see it.
  Outcome live = run({"xolconfig", "set", "PLANT", "cache_size=512"});
  EXPECT_EQ(live.code, 0);
  EXPECT_NE(live.err.find("restart it to use this change"), std::string::npos) << live.err;
}

TEST_F(OperatorTest, LoadsAreSafeToRepeat) {
  start_server();
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "500", "100", "200"}).code, 0);
  Outcome again = run({"xolkey", "-a", "1", "insert", "500", "100", "200"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("a record with key 500 100.000000 exists"), std::string::npos);
  EXPECT_EQ(run({"xolkey", "-a", "1", "--allow-duplicates", "insert", "500", "100", "300"}).code,
            0);
  Outcome backwards = run({"xolkey", "-a", "1", "insert", "501", "200", "100"});
  EXPECT_EQ(backwards.code, 1);
  EXPECT_NE(backwards.err.find("lies before start"), std::string::npos) << backwards.err;
  // ISO 8601 in, with an offset, and out.
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "502", "2026-12-25T06:00:00+01:00", "open"}).code,
            0);
  Outcome iso = run({"xolkey", "-a", "1", "--iso", "search", "502", "2026-12-25T05:30:00Z"});
  EXPECT_NE(iso.out.find("found 502,2026-12-25T05:00:00.000000Z,open"), std::string::npos)
      << iso.out;
  EXPECT_EQ(keys_of(dump("1"))["500,100.000000"], 2);

  // A load killed halfway, then run again with --skip-existing: every
  // record once.  Bad lines are numbered and passed over.  The file holds a
  // record first, so the load inserts as it reads (into an empty file it
  // writes a new file, and a killed load leaves nothing: bulk_load_test).
  ASSERT_EQ(run({"xolkey", "-a", "2", "insert", "999999", "1"}).code, 0);
  const int kRecords = 60000;
  std::string csv = csv_records(1, kRecords);
  csv += "7,abc,9\n9,300,100\n";
  Process load;
  ASSERT_TRUE(load.start({tool("xolkey"), "-a", "2", "load"}, csv));
  for (int waited = 0; waited < 400 && keys_of(dump("2")).size() < 2000; ++waited) usleep(10000);
  ASSERT_EQ(::kill(load.pid(), SIGKILL), 0);
  load.stop(SIGKILL);
  const std::size_t partial = keys_of(dump("2")).size() - 1;
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, static_cast<std::size_t>(kRecords));
  Outcome rerun = run({"xolkey", "-a", "2", "--skip-existing", "load"}, csv);
  EXPECT_EQ(rerun.code, 1);  // the two bad lines
  EXPECT_NE(rerun.err.find("standard input line " + std::to_string(kRecords + 2) + ": start time"),
            std::string::npos)
      << rerun.err;
  EXPECT_NE(rerun.err.find("standard input line " + std::to_string(kRecords + 3) + ": end"),
            std::string::npos);
  EXPECT_NE(rerun.err.find("skipped " + std::to_string(partial) + " that exist"), std::string::npos)
      << rerun.err;
  std::map<std::string, int> keys = keys_of(dump("2"));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRecords) + 1);
  for (const auto& [key, count] : keys) ASSERT_EQ(count, 1) << key;
}

// The loading process's own memory (not the key file's pages, which are the
// system's page cache) stays within the sort's bound (32 MiB of records,
// the rest going to sorted runs on disk) however long the input.
TEST_F(OperatorTest, LoadOfTwoMillionLinesRunsInConstantMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory would be measured";
  start_server();
  const std::string input = data_file("big.csv");
  {
    std::ofstream out(input);
    for (int i = 0; i < 2000000; ++i)
      out << i % 1000 << ',' << 100000 + i / 1000 * 10 << ',' << 100009 + i / 1000 * 10 << "\n";
  }
  Process load;
  ASSERT_TRUE(
      load.start({"/bin/sh", "-c", "exec '" + tool("xolkey") + "' -a 1 load < '" + input + "'"}));
  long peak_kb = 0;
  const std::string status = "/proc/" + std::to_string(load.pid()) + "/status";
  for (;;) {
    std::ifstream in(status);
    std::string line;
    bool running = false;
    while (std::getline(in, line)) {
      if (line.rfind("State:", 0) == 0) running = line.find('Z') == std::string::npos;
      if (line.rfind("RssAnon:", 0) == 0) peak_kb = std::max(peak_kb, std::stol(line.substr(8)));
    }
    if (!running) break;
    usleep(20000);
  }
  Outcome done = load.stop(SIGTERM, 300);
  EXPECT_NE(done.out.find("inserted 2000000 records"), std::string::npos) << done.err;
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 48 * 1024);
}

TEST_F(OperatorTest, BackupWhileFourWritersChangeTheFile) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 20000)).code, 0);
  // The backup paces itself, so that the writers run while it copies; they
  // end before it does, and its copy must then hold the final state.
  Process backup;
  ASSERT_TRUE(
      backup.start({tool("xolkey"), "-a", "1", "--pause-ms=200", "backup", data_file("copy.dat")}));
  // The backup's lock file names its copy, a new file beside the destination.
  const std::string lock_file = data_dir() + "/arcs/backup/fileset1-backup.lock";
  for (int waited = 0; waited < 500; ++waited) {
    const std::string where = xol::test::read_file(lock_file);
    const std::size_t line = where.find('\n');
    if (line != std::string::npos && where.size() > line + 1 &&
        xol::test::read_file(where.substr(line + 1, where.size() - line - 2)).size() > 65536)
      break;
    usleep(10000);
  }
  std::vector<std::unique_ptr<Process>> writers;
  for (int w = 0; w < 4; ++w) {
    std::ostringstream ops;
    for (int i = 0; i < 450; ++i) {
      const int n = (i * 7919 + w * 104729) % 20000;
      const int id = 1 + n % 50, start = 1000 + 10 * (n / 50);
      if (i % 3 == 0) ops << "insert " << 100 + w << " " << i << " " << i + 1 << "\n";
      if (i % 3 == 1)
        ops << "update " << id << " " << start << " " << start + 5 << " 9 " << w << "\n";
      if (i % 3 == 2 && w == i % 4) ops << "delete " << id << " " << start << "\n";
    }
    writers.push_back(std::make_unique<Process>());
    // Quiet, so that no writer waits on a full pipe while the others run.
    ASSERT_TRUE(writers.back()->start(
        {"/bin/sh", "-c", "exec '" + tool("xolkey") + "' -a 1 batch >/dev/null 2>&1"}, ops.str()));
  }
  for (auto& w : writers) w->stop(0, 120);  // signal 0: wait for the end
  ASSERT_FALSE(xol::test::read_file(lock_file).empty()) << "the backup ended before the writers";
  ASSERT_TRUE(backup.wait_for("done", 120)) << backup.out();
  EXPECT_TRUE(xol::test::read_file(lock_file).empty());
  backup.stop(0);
  const std::string original = dump("1");
  // The copy, put back into file set 2, checks sound and holds what file set 1 holds.
  Outcome restored = run({"xolkey", "-a", "2", "restore", data_file("copy.dat")});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(run({"xolkey", "-a", "2", "verify"}).code, 0);
  EXPECT_EQ(dump("2"), original);
  EXPECT_GT(keys_of(original).size(), 20000u);  // the writers' inserts are in

  // A restore is refused while another process has the key file open.
  Process holder;
  ASSERT_TRUE(holder.start({tool("xolkey"), "-a", "2", "--stay", "last", "1"}));
  ASSERT_TRUE(holder.wait_for("staying attached"));
  Outcome busy = run({"xolkey", "-a", "2", "restore", data_file("copy.dat")});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find(std::to_string(holder.pid()) + " (xolkey)"), std::string::npos)
      << busy.err;
  holder.stop(SIGINT);
  // A damaged copy is refused and the key file stays.
  xol::test::write_file(data_file("bad.dat"), "not a key file at all");
  EXPECT_EQ(run({"xolkey", "-a", "2", "restore", data_file("bad.dat")}).code, 1);
  EXPECT_EQ(dump("2"), original);

  // One file set at a time: a running backup of another one refuses, one
  // that was killed is taken over.
  Process other;
  ASSERT_TRUE(
      other.start({tool("xolkey"), "-a", "2", "--pause-ms=500", "backup", data_file("c2.dat")}));
  // Its first block is in the copy once it has marked the record.
  const std::string lock2 = data_dir() + "/arcs/backup/fileset2-backup.lock";
  for (int waited = 0; waited < 1000 && xol::test::read_file(lock2).empty(); ++waited)
    usleep(10000);
  usleep(100000);
  Outcome refused = run({"xolkey", "-a", "1", "backup", data_file("c1.dat")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("a backup of file set 2 of this repository runs"), std::string::npos)
      << refused.err;
  ASSERT_EQ(::kill(other.pid(), SIGKILL), 0);
  other.stop(SIGKILL);
  EXPECT_EQ(run({"xolkey", "-a", "1", "backup", data_file("c1.dat")}).code, 0);
}

TEST_F(OperatorTest, CompactionKeepsTheRecordsInLessSpace) {
  start_server();
  // The file holds a record, so the load inserts one record at a time and
  // splits nodes as inserts do (into an empty file it writes full nodes).
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "999", "5", "6"}).code, 0);
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 30000)).code, 0);
  std::ostringstream churn;
  for (int n = 0; n < 30000; n += 2)
    churn << "delete " << 1 + n % 50 << " " << 1000 + 10 * (n / 50) << "\n";
  ASSERT_EQ(run({"xolkey", "-a", "1", "batch"}, churn.str()).code, 0);
  const std::string key_file = data_dir() + "/arcs/arc1/keys.dat";
  const auto before_size = fs::file_size(key_file);
  const std::string before = dump("1");
  struct stat old_stat {};
  ASSERT_EQ(::stat(key_file.c_str(), &old_stat), 0);

  Outcome compacted = run({"xolkey", "-a", "1", "compact"});
  ASSERT_EQ(compacted.code, 0) << compacted.err;
  EXPECT_NE(compacted.out.find("15001 records"), std::string::npos) << compacted.out;
  EXPECT_EQ(dump("1"), before);
  EXPECT_LT(fs::file_size(key_file) * 2, before_size);
  struct stat new_stat {};
  ASSERT_EQ(::stat(key_file.c_str(), &new_stat), 0);
  EXPECT_EQ(new_stat.st_mode & 0777, old_stat.st_mode & 0777);
  EXPECT_EQ(new_stat.st_gid, old_stat.st_gid);
  // The compacted file takes changes as any other.
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "77", "5", "6"}).code, 0);
  EXPECT_EQ(run({"xolkey", "-a", "1", "verify"}).code, 0);

  // Refused while another process has it open, naming it.
  Process holder;
  ASSERT_TRUE(holder.start({tool("xolkey"), "-a", "1", "--stay", "last", "1"}));
  ASSERT_TRUE(holder.wait_for("staying attached"));
  Outcome busy = run({"xolkey", "-a", "1", "compact"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find(std::to_string(holder.pid()) + " (xolkey)"), std::string::npos)
      << busy.err;
  holder.stop(SIGINT);

  // With the server stopped, the key file is found through config.dat.
  ASSERT_EQ(server_.stop(SIGTERM).code, 0);
  Outcome offline = run({"xolkeycheck", "-a", "1", "--compact"});
  EXPECT_EQ(offline.code, 0) << offline.err;
}

}  // namespace
}  // namespace xol::tools_test
