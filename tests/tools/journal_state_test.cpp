// The journal's state as `xolkey stat` and `xolconfig status` show it is
// the library's own verdict: "committed" only for a change the library
// would complete, never for one whose checksum fails, that names another
// key file, or that is not of the key file's present state.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "btree/journal_format.h"
#include "platform/file_io.h"
#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::tools_test {
namespace {

class JournalStateTest : public ToolsTest {
 protected:
  // The journal's state and reason as `xolkey stat --json` gives them.
  std::pair<std::string, std::string> stat_journal(int file_set) {
    Outcome stat = run({"xolkey", "-a", std::to_string(file_set), "stat", "--json"});
    EXPECT_EQ(stat.code, 0) << stat.err;
    const nlohmann::json doc = nlohmann::json::parse(stat.out, nullptr, false);
    if (!doc.is_object()) return {"(no JSON: " + stat.out + ")", ""};
    return {doc.value("journal", ""), doc.value("journal_reason", "")};
  }
  // The journal's state of the first repository's file set as `xolconfig
  // status --json` gives it.
  std::string status_journal(int file_set) {
    Outcome status = run({"xolconfig", "status", "--json"});
    EXPECT_EQ(status.code, 0) << status.err;
    const nlohmann::json doc = nlohmann::json::parse(status.out, nullptr, false);
    if (!doc.is_object()) return "(no JSON: " + status.out + ")";
    return doc["repositories"][0]["file_sets"][file_set - 1].value("journal", "");
  }
  // Leaves a change committed in arc1's journal: a writer SIGKILLed at its
  // first write of a change's nodes into the key file.
  void leave_committed_change() {
    const std::string path = arcs("arc1/keys.dat");
    const int pid = xol::test::start_child([&] {
      const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
      KeyRecord r{};
      r.id = 7;
      r.start = {5000, 0};
      r.end = {-1, -1};
      if (xol_btree_insert(fd, &r) != 0) return 2;
      xol::platform::set_write_fault_hook([](int, std::size_t, std::int64_t) -> long {
        ::raise(SIGKILL);
        return -1;
      });
      r.start = {6000, 0};
      xol_btree_insert(fd, &r);
      return 3;
    });
    ASSERT_EQ(xol::test::wait_child(pid), 128 + SIGKILL);
  }
};

TEST_F(JournalStateTest, OnlyAChangeTheLibraryWouldCompleteIsCommitted) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(100, 400)).code, 0);
  ASSERT_EQ(run({"xolkey", "-a", "2", "insert", "3", "10"}).code, 0);
  leave_committed_change();
  const std::string journal = arcs("arc1/keys.dat-journal");
  const std::string committed = xol::test::read_file(journal);

  // The real thing: both tools say so, and the change is there to complete.
  EXPECT_EQ(stat_journal(1).first, "committed");
  EXPECT_EQ(status_journal(1), "committed");
  Outcome text = run({"xolconfig", "status"});
  EXPECT_NE(text.out.find("journal committed"), std::string::npos) << text.out;

  // The same bytes beside another key file name the other file: never
  // applied there, and the next change there takes the journal over.
  xol::test::write_file(arcs("arc2/keys.dat-journal"), committed);
  EXPECT_EQ(stat_journal(2).first, "idle");
  EXPECT_EQ(status_journal(2), "idle");
  Outcome found = run({"xolkey", "-a", "2", "search", "3", "10"});
  EXPECT_EQ(found.out, "found 3,10.000000,open,0,0,0,0\n") << found.err;

  // A checksum that fails: torn or never finished, so never applied.
  std::string torn = committed;
  torn[offsetof(xol::btree::JournalHeader, checksum)] ^= 1;
  xol::test::write_file(journal, torn);
  EXPECT_EQ(stat_journal(1).first, "idle");
  EXPECT_EQ(status_journal(1), "idle");

  // Put back, it is completed; put back again over later changes, it would
  // undo them: refused, with the library's reason.
  xol::test::write_file(journal, committed);
  Outcome verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_NE(verify.out.find("an unfinished change completed"), std::string::npos) << verify.out;
  EXPECT_EQ(stat_journal(1).first, "idle");
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "7", "7000"}).code, 0);
  xol::test::write_file(journal, committed);
  const auto [state, reason] = stat_journal(1);
  EXPECT_EQ(state, "untrusted");
  EXPECT_NE(reason.find("not of the key file's present state"), std::string::npos) << reason;
  EXPECT_EQ(status_journal(1), "untrusted");
}

// A writer that holds the key file's write lock for long (a compaction or
// a bulk load writing a new file) does not hold the status up.
TEST_F(JournalStateTest, TheStatusDoesNotWaitForALongHoldOfTheWriteLock) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "3", "10"}).code, 0);
  const std::string path = arcs("arc1/keys.dat");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int pid = xol::test::start_child([&] {
    const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    if (fd < 0 || vyr_lockf_write(fd) != 0) return 2;
    if (::write(ready[1], "x", 1) != 1) return 3;
    ::pause();  // until killed
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(status_journal(1), "idle");
  Outcome text = run({"xolconfig", "status"}, "", 20);
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("journal idle"), std::string::npos) << text.out;
  ::kill(pid, SIGKILL);
  EXPECT_EQ(xol::test::wait_child(pid), 128 + SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace xol::tools_test
