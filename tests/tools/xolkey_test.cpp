// xolkey run as a user runs it: records changed and found, loads with
// their refused lines, a damaged key file and a change cut short by a killed
// writer reported, concurrent loads and searches, an interrupted load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::tools_test {
namespace {

TEST_F(ToolsTest, KeyToolChangesAndFindsRecords) {
  start_server();
  auto key = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"xolkey", "-r", "KHORUS", "-a", "2"});
    return run(words);
  };
  EXPECT_EQ(key({"insert", "7", "100", "200", "1", "2", "3", "4"}).out,
            "inserted 7,100.000000,200.000000,1,2,3,4\n");
  EXPECT_EQ(key({"insert", "7", "300.5"}).code, 0);
  struct Probe {
    std::vector<std::string> words;
    std::string out;
  };
  const std::vector<Probe> probes = {
      {{"search", "7", "150"}, "found 7,100.000000,200.000000,1,2,3,4\n"},
      {{"search", "7", "50"}, "before 7,100.000000,200.000000,1,2,3,4\n"},
      {{"search", "7", "250"}, "after 7,100.000000,200.000000,1,2,3,4\n"},
      {{"search", "7", "400"}, "found 7,300.500000,open,0,0,0,0\n"},
      {{"search", "8", "400"}, "no-record 8\n"},
      {{"last", "7"}, "found 7,300.500000,open,0,0,0,0\n"},
  };
  for (const Probe& probe : probes) {
    Outcome result = key(probe.words);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, probe.out)
        << probe.words[0] << " " << probe.words[2 % probe.words.size()];
  }
  Outcome many = run({"xolkey", "-r", "KHORUS", "-a", "2", "search", "-", "150"}, "7\n8\n\n7\n");
  EXPECT_EQ(many.code, 0) << many.err;
  EXPECT_EQ(many.out,
            "found 7,100.000000,200.000000,1,2,3,4\nno-record 8\n"
            "found 7,100.000000,200.000000,1,2,3,4\n");
  EXPECT_EQ(run({"xolkey", "-a", "2", "search", "-", "150"}, "7 8\n").code, 1);
  Outcome nul =
      run({"xolkey", "-a", "2", "batch"}, std::string("search 7 150\nsearch 7\0 150\n", 27));
  EXPECT_EQ(nul.code, 1);
  EXPECT_NE(nul.err.find("line 2: a NUL byte"), std::string::npos) << nul.err;
  EXPECT_EQ(key({"update", "7", "300.5", "350", "8", "9"}).out, "updated 7 300.500000\n");
  EXPECT_EQ(key({"search", "7", "400"}).out, "after 7,300.500000,350.000000,0,0,8,9\n");
  EXPECT_EQ(key({"delete", "7", "100"}).out, "deleted 7 100.000000\n");
  EXPECT_EQ(key({"dump"}).out, "7,300.500000,350.000000,0,0,8,9\n");
  // The other file sets were not touched.
  EXPECT_EQ(run({"xolkey", "-a", "1", "dump"}).out, "");
  Outcome verify = key({"verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find("ok: 1 records"), std::string::npos) << verify.out;
}

TEST_F(ToolsTest, BulkLoadReportsEachRefusedLine) {
  start_server();
  Outcome loaded = run({"xolkey", "-a", "1", "load"}, csv_records(100, 3000));
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "inserted 3000 records\n");
  EXPECT_EQ(loaded.err, "");  // no progress bar without a terminal
  Outcome dump = run({"xolkey", "-a", "1", "dump"});
  EXPECT_EQ(count_lines(dump.out), 3000);
  EXPECT_EQ(dump.out.substr(0, dump.out.find('\n')), "100,1000.000000,1009.000000,1,2,3,0");
  // dump reads back (into another file set: here every key exists)
  EXPECT_EQ(run({"xolkey", "-a", "2", "load"}, dump.out).code, 0);

  // Each refused line is named; the good lines around it are inserted.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"5,10,20\n6,abc,20\n", "line 2: start time 'abc'"},
      {"5,11\n", "line 1: expected 3 or 7 fields"},
      {"5,12,20,1,2,3\n", "found 6"},
      {"5,13,20\n99999999999,1,2\n", "line 2: point id '99999999999'"},
      {std::string("5,14,20\n7\0 9,100,200\n", 21), "line 2: a NUL byte"},
      {"5,15,20\n5,10,30\n", "line 2: insert refused: a record with key 5 10.000000 exists"},
  };
  for (const auto& [input, message] : bad) {
    Outcome result = run({"xolkey", "-a", "1", "load"}, input);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(count_lines(result.err), 2) << result.err;  // the line, then the summary
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  EXPECT_EQ(count_lines(run({"xolkey", "-a", "1", "dump"}).out), 3004);  // 5,10 5,13 5,14 5,15
  EXPECT_EQ(run({"xolkey", "-a", "1", "verify"}).code, 0);
}

TEST_F(ToolsTest, DamagedKeyFileIsReportedInOneLine) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "3", "10"}).code, 0);
  std::string path = arcs("arc1/keys.dat");
  std::string bytes = xol::test::read_file(path);
  // The leaf's key count beyond a node's capacity.
  int32_t count = 500;
  bytes.replace(5096 + 4, 4, reinterpret_cast<const char*>(&count), 4);
  xol::test::write_file(path, bytes);
  for (const char* command : {"verify", "dump"}) {
    Outcome result = run({"xolkey", "-a", "1", command});
    EXPECT_EQ(result.code, 1) << command;
    EXPECT_EQ(count_lines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("keys.dat is damaged: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << command;
  }
  // Root reference past the end of the file: the searches fail cleanly.
  int32_t root = 1 << 30;
  bytes.replace(0, 4, reinterpret_cast<const char*>(&root), 4);
  xol::test::write_file(path, bytes);
  Outcome search = run({"xolkey", "-a", "1", "search", "3", "10"});
  EXPECT_EQ(search.code, 1);
  EXPECT_EQ(search.err,
            "xolkey: search failed: the key file is damaged or cut short (its checker names the "
            "fault)\n");
  // The archives lock was released on the way out.
  EXPECT_EQ(run({"xolkey", "-a", "2", "insert", "3", "10"}, "", 10).code, 0);
}

// A writer killed while it writes a change out leaves it in the journal
// beside the key file: searches see it whole, and verify completes it.
TEST_F(ToolsTest, AChangeCutShortIsCompletedAndReported) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(100, 400)).code, 0);
  const std::string path = arcs("arc1/keys.dat");
  // Inserts that returned before the writer died.
  auto* done = static_cast<int*>(
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  *done = 0;
  int pid = xol::test::start_child([&] {
    int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    // Dies inside its first write that crosses a page boundary, as SIGKILL
    // tears such a write: the leaf on disk is half new, half old.
    static bool torn = false;
    xol::platform::set_write_fault_hook([](int, std::size_t count, std::int64_t offset) -> long {
      if (torn) ::raise(SIGKILL);
      const std::int64_t room = 4096 - offset % 4096;
      if (static_cast<std::int64_t>(count) <= room) return static_cast<long>(count);
      torn = true;
      return static_cast<long>(room);
    });
    for (int i = 0; i < 200; ++i) {
      KeyRecord r{};
      r.id = 100;
      r.start = {5000 + i, 0};
      r.end = {-1, -1};
      if (xol_btree_insert(fd, &r) != 0) return 2;
      ++*done;
    }
    return 0;
  });
  ASSERT_EQ(xol::test::wait_child(pid), 128 + SIGKILL);
  const std::string records = "ok: " + std::to_string(400 + *done + 1) + " records";
  ::munmap(done, sizeof(int));
  Outcome found = run({"xolkey", "-a", "1", "search", "100", "5000"});
  EXPECT_EQ(found.out, "found 100,5000.000000,open,0,0,0,0\n") << found.err;
  Outcome verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find(records), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("an unfinished change completed"), std::string::npos) << verify.out;
  verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_EQ(verify.out.find("unfinished"), std::string::npos) << verify.out;
}

TEST_F(ToolsTest, ConcurrentLoadsAndSearchesKeepTheTreeSound) {
  start_server();
  std::vector<std::unique_ptr<Process>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::make_unique<Process>());
    ASSERT_TRUE(workers.back()->start({"xolkey", "-a", "3", "load"}, csv_records(1000 * w, 2000)));
    std::string batch;
    for (int i = 0; i < 200; ++i)
      batch += "search " + std::to_string(1000 * w + i % 50) + " 1500\n";
    workers.push_back(std::make_unique<Process>());
    ASSERT_TRUE(workers.back()->start({"xolkey", "-a", "3", "batch"}, batch));
  }
  for (auto& worker : workers) {
    ASSERT_TRUE(worker->wait_for("\n", 60));
    Outcome done = worker->stop(0, 60);  // signal 0: only wait
    EXPECT_EQ(done.code, 0) << done.err;
  }
  EXPECT_EQ(count_lines(run({"xolkey", "-a", "3", "dump"}).out), 8000);
  Outcome verify = run({"xolkey", "-a", "3", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
}

TEST_F(ToolsTest, InterruptedLoadStopsCleanly) {
  start_server();
  // A file that holds a record: the load inserts as it reads (the bulk way
  // is interrupted in bulk_load_test).
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "999999", "1"}).code, 0);
  Process load;
  ASSERT_TRUE(load.start({"xolkey", "-a", "1", "load"}, csv_records(0, 200000)));
  ::usleep(300000);
  Outcome stopped = load.stop(SIGINT);
  EXPECT_EQ(stopped.code, 1) << stopped.out;
  EXPECT_NE(stopped.err.find("interrupted"), std::string::npos) << stopped.err;
  Outcome verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  // The archives lock was released: another change goes through at once.
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "1", "1"}, "", 10).code, 0);
}

}  // namespace
}  // namespace xol::tools_test
