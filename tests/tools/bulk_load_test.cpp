// xolkey load into a key file that holds no record, or with --rebuild: the
// file written anew from the sorted records and put in place whole.  Lines
// refused as a load by inserts refuses them, a file named on the command
// line, a rebuild merging the file's records, a sort past its memory bound,
// a load killed at random moments and one that meets a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace fs = std::filesystem;
using namespace xol::tools_test;

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::size_t lines_in(const std::string& text) { return count_of(text, "\n"); }

// n records of 40 points in time order, as a historian writes them, from
// second `first`; shuffled when asked.
std::string records_csv(int n, int first = 1000, bool shuffled = false) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    const int start = first + 10 * (i / 40);
    lines.push_back(std::to_string(i % 40) + "," + std::to_string(start) + "," +
                    std::to_string(start + 9) + ",1,2,3," + std::to_string(i) + "\n");
  }
  if (shuffled) std::shuffle(lines.begin(), lines.end(), std::mt19937(5));
  std::string csv;
  for (const std::string& line : lines) csv += line;
  return csv;
}

// The names in `folder` but the key file and its journal.
std::vector<std::string> others_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name != "keys.dat" && name != "keys.dat-journal") names.push_back(name);
  }
  return names;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class BulkLoadTest : public ToolsTest {
 protected:
  Outcome key(const std::vector<std::string>& words, const std::string& input = "") {
    std::vector<std::string> argv = {"xolkey", "-a", "1"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, input, 120);
  }
  std::string dump() {
    Outcome d = key({"dump"});
    EXPECT_EQ(d.code, 0) << d.err;
    return d.out;
  }
  void expect_sound(const std::string& records) {
    Outcome verify = key({"verify"});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("ok: " + records + " records"), std::string::npos) << verify.out;
  }
  std::string key_file() const { return arcs("arc1/keys.dat"); }
};

// Repeated keys and malformed lines are reported with their numbers and
// passed over, as a load by inserts does: the first record of a key stays,
// --skip-existing counts the repeats as existing, --allow-duplicates keeps
// them all.  The new file replaced the old one.
TEST_F(BulkLoadTest, RepeatedKeysAndMalformedLinesAreReportedAndPassedOver) {
  start_server();
  const std::string input =
      "id,start,end,aux1,aux2,aux3,aux4\n"  // 1: a header
      "5,100,110,1,1,1,1\n"                 // 2
      "7,abc,9\n"                           // 3: no time
      "5,100,120,2,2,2,2\n"                 // 4: the key of line 2
      "\n"                                  // 5: blank
      "3,50,60\n"                           // 6
      "9,300,100\n"                         // 7: ends before it starts
      "5,100,130,3,3,3,3\n"                 // 8: the key of line 2 again
      "4,1,2,3\n";                          // 9: four fields
  struct Case {
    std::vector<std::string> switches;
    std::string summary;
    int stored_5_100;  // records of key 5,100 in the file
    std::vector<int> refused_lines;
  };
  const Case cases[] = {
      {{}, "inserted 2 records, refused 5 lines", 1, {3, 4, 7, 8, 9}},
      {{"--skip-existing"},
       "inserted 2 records, skipped 2 that exist, refused 3 lines",
       1,
       {3, 7, 9}},
      {{"--allow-duplicates"}, "inserted 4 records, refused 3 lines", 3, {3, 7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    ASSERT_EQ(key({"restore", arcs("arc2/keys.dat")}).code, 0);  // an empty file again
    const ino_t before = inode_of(key_file());
    std::vector<std::string> words = c.switches;
    words.push_back("load");
    Outcome loaded = key(words, input);
    EXPECT_EQ(loaded.code, 1);  // the refused lines
    EXPECT_NE(loaded.err.find(c.summary), std::string::npos) << loaded.err;
    EXPECT_EQ(count_of(loaded.err, "standard input line "), c.refused_lines.size()) << loaded.err;
    for (int line : c.refused_lines)
      EXPECT_NE(loaded.err.find("standard input line " + std::to_string(line) + ": "),
                std::string::npos)
          << line << loaded.err;
    if (c.switches.empty()) {
      EXPECT_NE(loaded.err.find("standard input line 4: insert refused: a record with key 5 "
                                "100.000000 exists (--allow-duplicates inserts it anyway)"),
                std::string::npos)
          << loaded.err;
      EXPECT_NE(loaded.err.find("standard input line 3: start time 'abc'"), std::string::npos);
    }
    EXPECT_NE(inode_of(key_file()), before);
    const std::string records = dump();
    EXPECT_EQ(count_of(records, "5,100.000000,"), static_cast<std::size_t>(c.stored_5_100));
    EXPECT_NE(records.find("5,100.000000,110.000000,1,1,1,1\n"), std::string::npos) << records;
    EXPECT_EQ(key({"verify"}).code, c.stored_5_100 > 1 ? 3 : 0);
  }
}

// load FILE reads the file and names it in its messages; --rebuild merges
// the records the file holds with the loaded ones into a file as small as
// compaction makes it, and refuses while another process has the file open,
// where a plain load into an empty file inserts instead.
TEST_F(BulkLoadTest, LoadFromAFileAndRebuildAFileThatHoldsRecords) {
  start_server();
  Outcome missing = key({"load", data_file("none.csv")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot open " + data_file("none.csv") + ": No such file"),
            std::string::npos)
      << missing.err;

  // Records by inserts, then a rebuild with new records and one of the
  // file's keys.
  ASSERT_EQ(key({"insert", "1", "5", "6"}).code, 0);
  ASSERT_EQ(key({"load"}, records_csv(3000)).code, 0);
  const std::string more = data_file("more.csv");
  xol::test::write_file(more, records_csv(5000, 100000, true) + "0,1000,1009\n");
  const ino_t before = inode_of(key_file());
  Outcome rebuilt = key({"--rebuild", "load", more});
  EXPECT_EQ(rebuilt.code, 1);
  EXPECT_NE(rebuilt.err.find(more + " line 5001: insert refused: a record with key 0 1000.000000"),
            std::string::npos)
      << rebuilt.err;
  EXPECT_NE(rebuilt.err.find("inserted 5000 records, refused 1 line"), std::string::npos);
  EXPECT_NE(inode_of(key_file()), before);
  expect_sound("8001");
  std::map<std::string, int> keys;
  for (std::istringstream in(dump()); !in.eof();) {
    std::string line;
    if (std::getline(in, line) && !line.empty())
      ++keys[line.substr(0, line.find(',', line.find(',') + 1))];
  }
  EXPECT_EQ(keys.size(), 8001u);
  EXPECT_EQ(keys["1,5.000000"], 1);
  EXPECT_EQ(keys["39,100000.000000"] + keys["0,1000.000000"], 2);
  Outcome compacted = key({"compact"});
  ASSERT_EQ(compacted.code, 0) << compacted.err;
  const std::string size = std::to_string(fs::file_size(key_file())) + " bytes";
  EXPECT_EQ(count_of(compacted.out, size), 2u) << compacted.out;  // before and after alike

  // Another process holds file set 1 open: --rebuild refuses.  File set 2
  // is empty and held too: the load inserts into it.
  Process holder;
  ASSERT_TRUE(holder.start({tool("xolkey"), "-a", "1", "--stay", "search", "1", "5"}));
  ASSERT_TRUE(holder.wait_for("staying attached"));
  Process holder2;
  ASSERT_TRUE(holder2.start({tool("xolkey"), "-a", "2", "--stay", "search", "1", "5"}));
  ASSERT_TRUE(holder2.wait_for("staying attached"));
  const std::string bytes = xol::test::read_file(key_file());
  Outcome refused = key({"--rebuild", "load"}, records_csv(10, 500000));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("is open in pid " + std::to_string(holder.pid())), std::string::npos)
      << refused.err;
  EXPECT_EQ(xol::test::read_file(key_file()), bytes);
  const ino_t empty = inode_of(arcs("arc2/keys.dat"));
  Outcome inserted = run({"xolkey", "-a", "2", "load"}, records_csv(300));
  EXPECT_EQ(inserted.code, 0) << inserted.err;
  EXPECT_EQ(inode_of(arcs("arc2/keys.dat")), empty);
  holder.stop(SIGINT);
  holder2.stop(SIGINT);
}

// Past XOL_LOAD_MEMORY the sort writes runs to a scratch file beside the key
// file and merges them: the same records, in order, and nothing left in the
// folder.
TEST_F(BulkLoadTest, ASortPastItsMemoryBoundMergesRuns) {
  start_server();
  {
    xol::test::ScopedEnv tiny("XOL_LOAD_MEMORY", "1K");
    Outcome refused = key({"load"}, records_csv(10));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("XOL_LOAD_MEMORY '1K' is no size from 64K"), std::string::npos)
        << refused.err;
  }
  const std::string shuffled = records_csv(50000, 1000, true);
  const std::string in_order = records_csv(50000);
  {
    xol::test::ScopedEnv small("XOL_LOAD_MEMORY", "64K");  // about 1365 records a run
    Outcome loaded = key({"load"}, shuffled);
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "inserted 50000 records\n");
  }
  expect_sound("50000");
  const std::string merged = dump();
  EXPECT_TRUE(others_in(arcs("arc1")).empty());
  ASSERT_EQ(run({"xolkey", "-a", "2", "load"}, in_order).code, 0);  // sorted in memory
  Outcome in_memory = run({"xolkey", "-a", "2", "dump"});
  EXPECT_EQ(merged, in_memory.out);
  EXPECT_EQ(lines_in(merged), 50000u);
  EXPECT_EQ(fs::file_size(key_file()), fs::file_size(arcs("arc2/keys.dat")));
}

// A load killed at any moment (while it sorts, writes the new file, or puts
// it in place) leaves the old file byte for byte as it was, or the whole new
// one; either verifies, and the next load removes what the killed one left.
TEST_F(BulkLoadTest, ALoadKilledAtRandomMomentsLeavesTheOldFileWhole) {
  start_server();
  ASSERT_EQ(key({"load"}, records_csv(3000)).code, 0);
  const std::string old_bytes = xol::test::read_file(key_file());
  const std::string csv = data_file("more.csv");
  xol::test::write_file(csv, records_csv(60000, 200000, true));
  xol::test::ScopedEnv small("XOL_LOAD_MEMORY", "256K");  // sorted runs on disk too
  const std::vector<std::string> load = {tool("xolkey"), "-a", "1", "--rebuild", "load", csv};

  // How long a whole load takes, so that the kills fall anywhere in it.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(run(load).code, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  const std::string new_bytes = xol::test::read_file(key_file());
  std::mt19937 random(17);
  int old_kept = 0, new_whole = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    xol::test::write_file(key_file(), old_bytes);
    Process killed;
    ASSERT_TRUE(killed.start(load));
    ::usleep(static_cast<useconds_t>(random() % (whole + whole / 4 + 1)));
    killed.stop(SIGKILL);
    const std::string now = xol::test::read_file(key_file());
    if (now == old_bytes) {
      ++old_kept;
      expect_sound("3000");
    } else {
      ASSERT_EQ(now, new_bytes);
      ++new_whole;
      expect_sound("63000");
    }
  }
  EXPECT_GT(old_kept, 0);
  xol::test::write_file(key_file(), old_bytes);
  ASSERT_EQ(run(load).code, 0);
  EXPECT_TRUE(others_in(arcs("arc1")).empty()) << others_in(arcs("arc1"))[0];
  std::printf("killed loads: %d left the old file, %d the new one\n", old_kept, new_whole);
}

// An interrupt stops the load before the file is replaced: nothing loaded,
// the file as it was.  (The input is a FIFO kept open, so the load cannot
// end by itself.)
TEST_F(BulkLoadTest, AnInterruptedLoadLeavesTheFileAsItWas) {
  start_server();
  ASSERT_EQ(key({"load"}, records_csv(500)).code, 0);
  const std::string before = xol::test::read_file(key_file());
  const std::string fifo = data_file("records.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process load;
  ASSERT_TRUE(load.start({tool("xolkey"), "-a", "1", "--rebuild", "load", fifo}));
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string lines = records_csv(5000, 50000);
  ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::usleep(200000);
  Outcome stopped = load.stop(SIGINT);
  ::close(writer);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.err.find("interrupted: inserted 0 records"), std::string::npos) << stopped.err;
  EXPECT_EQ(xol::test::read_file(key_file()), before);
  EXPECT_TRUE(others_in(arcs("arc1")).empty());
  // The locks were let go: a change goes through at once.
  EXPECT_EQ(key({"insert", "1", "1"}).code, 0);
}

// A tmpfs of 1 MiB mounted over the folder of file set 3, holding its key
// file; unmounted when the test ends.
class FullDiskTest : public BulkLoadTest {
 protected:
  bool mount_small_disk() {
    if (::geteuid() != 0) return false;
    empty_ = xol::test::read_file(arcs("arc3/keys.dat"));
    if (::mount("tmpfs", arcs("arc3").c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    mounted_ = true;
    xol::test::write_file(arcs("arc3/keys.dat"), empty_);
    return true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(arcs("arc3").c_str(), MNT_DETACH);
    BulkLoadTest::TearDown();
  }
  Outcome load3(const std::vector<std::string>& words, const std::string& input) {
    std::vector<std::string> argv = {"xolkey", "-a", "3"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, input, 120);
  }
  std::string empty_;
  bool mounted_ = false;
};

// The bulk way writes its new file beside the key file: on a full disk it
// fails with the system's reason, naming the key file, and leaves it as it
// was.  A load by inserts stops at the first change that fails, saying why
// once, with the records inserted before it kept; a line refused before it
// was passed over as always.
TEST_F(FullDiskTest, ALoadOnAFullDiskStopsAtTheFirstFailedWrite) {
  start_server();
  if (!mount_small_disk()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string path = arcs("arc3/keys.dat");
  const std::string csv = records_csv(40000);  // about 1.6 MB of nodes

  Outcome bulk = load3({"load"}, csv);
  EXPECT_EQ(bulk.code, 1);
  EXPECT_NE(bulk.err.find("cannot write the new key file beside " + path +
                          ": No space left on device; the key file is as it was"),
            std::string::npos)
      << bulk.err;
  EXPECT_EQ(xol::test::read_file(path), empty_);
  EXPECT_TRUE(others_in(arcs("arc3")).empty()) << others_in(arcs("arc3"))[0];

  ASSERT_EQ(load3({"insert", "77", "5", "6"}, "").code, 0);
  Outcome inserts = load3({"load"}, csv.substr(0, 40) + "7,abc,9\n" + csv.substr(40));
  EXPECT_EQ(inserts.code, 1);
  EXPECT_NE(inserts.err.find("standard input line 3: start time 'abc'"), std::string::npos)
      << inserts.err;
  EXPECT_EQ(count_of(inserts.err, "No space left on device"), 1u) << inserts.err;
  EXPECT_NE(inserts.err.find(": insert into " + path + " failed: the key file " + path +
                             " could not be grown: No space left on device\n"),
            std::string::npos)
      << inserts.err;
  const std::size_t at = inserts.err.find("xolkey: inserted ");
  ASSERT_NE(at, std::string::npos) << inserts.err;
  const long inserted = std::stol(inserts.err.substr(at + 17));
  EXPECT_GT(inserted, 1000);
  EXPECT_LT(inserted, 40000);
  EXPECT_NE(inserts.err.find("records, refused 1 line; stopped at the change that failed"),
            std::string::npos)
      << inserts.err;
  Outcome verify = load3({"verify"}, "");
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find("ok: " + std::to_string(inserted + 1) + " records"), std::string::npos)
      << verify.out;
}

}  // namespace
