// What every tool does alike: one line "tool: reason" and the documented
// exit code for an error, the syslog level on the journal, a missing server
// or an odd instance said so, --help, --json for scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

// On the journal (JOURNAL_STREAM names standard error) each line carries its
// syslog level; anywhere else, plain text.
TEST_F(ToolsTest, DiagnosticsCarryTheirLevelOnTheJournal) {
  // The full path is needed because run() completes only argv[0], which is /bin/sh here; the shell
  // gets the tool inside its command string.
  const std::string key = tool("xolkey");
  // stat -L follows the /proc link to the pipe behind the shell's standard error and prints its
  // device:inode. exec keeps that descriptor, so the pair still names the tool's own standard
  // error.
  Outcome journal =
      run({"/bin/sh", "-c",
           "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + key + " -a 1 last 3"});
  EXPECT_EQ(journal.code, 1);
  // rfind with position 0 can match only at the start, so this is a "begins with" check. Level 3
  // is syslog's error level.
  EXPECT_EQ(journal.err.rfind("<3>xolkey: ", 0), 0u) << journal.err;
  Outcome plain = run({"xolkey", "-a", "1", "last", "3"});
  EXPECT_EQ(plain.err.rfind("xolkey: ", 0), 0u) << plain.err;
}

// A misspelled group setting is named, by the server and by a utility
// beside a running server alike, never taken for a missing server.
TEST_F(ToolsTest, AnUnknownHistorianGroupIsNamed) {
  const std::string named = "XOL_HISTORIAN_GROUP 'xol-no-such-group' names no group";
  {
    // The block confines the bad setting to the server that must refuse it; the one started below
    // has to come up.
    xol::test::ScopedEnv group("XOL_HISTORIAN_GROUP", "xol-no-such-group");
    Outcome refused = run({"xolserver"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  }
  start_server();
  // Set once the server is up, so only the utilities started from here on inherit it.
  xol::test::ScopedEnv group("XOL_HISTORIAN_GROUP", "xol-no-such-group");
  // Only the first element names its type: the bare braces after it give the compiler nothing to
  // deduce the list's type from.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"xolconfig", "image"},
                                               {"xolkey", "-a", "1", "last", "3"},
                                               {"xolmetrics", "report"},
                                               {"xolpoints", "status"}}) {
    Outcome refused = run(argv);
    EXPECT_EQ(refused.code, 1) << argv[0];
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("is the history server running?"), std::string::npos) << refused.err;
  }
}

// No server is started, and the arguments are xolkey's whichever tool runs: the complaint about
// the name has to come out in spite of both.
TEST_F(ToolsTest, AnInstanceNameOutsideTheAlphabetIsRefused) {
  xol::test::ScopedEnv odd("XOL_INSTANCE", "hist.14");
  for (const char* tool : {"xolserver", "xolconfig", "xolkey"}) {
    Outcome result = run({tool, "-a", "1", "last", "3"});
    EXPECT_EQ(result.code, 1) << tool;
    EXPECT_NE(result.err.find("XOL_INSTANCE 'hist.14' is not an instance name"), std::string::npos)
        << result.err;
  }
}

// The fixture's instance name is fresh for each test, so a history server already running on the
// machine is not found in place of the missing one.
TEST_F(ToolsTest, UtilitiesWithoutServerSayItAndFail) {
  const std::vector<std::vector<std::string>> commands = {
      {"xolconfig", "image"},   {"xolkey", "-a", "1", "search", "1", "5"},
      {"xolmetrics", "report"}, {"xolmetrics", "on"},
      {"xolpoints", "status"},  {"xolkey", "-a", "1", "verify"}};
  for (const auto& command : commands) {
    Outcome result = run(command);
    EXPECT_EQ(result.code, 1) << command[0] << " " << command.back();
    EXPECT_NE(result.err.find("is the history server running?"), std::string::npos)
        << command[0] << ": " << result.err;
    EXPECT_EQ(result.out, "") << command[0];
  }
}

TEST_F(ToolsTest, BadArgumentsGiveOneLineAndTheDocumentedCode) {
  // With a server running, none of the failures below can be put down to a missing one.
  start_server();
  // Code 2 stands for a repository that does not exist; the other errors in the table end with 1.
  // The message is a fragment to be found anywhere in the line.
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string message;
  };
  // Some cases rest on the server's defaults and its empty files: file set 4 is one past the three
  // that exist, and the delete of 5 at 100 finds no record. In the buckets case the second bound,
  // 5, falls below the first, 10.
  const std::vector<Case> cases = {
      {{"xolkey", "-r", "khorus", "-a", "1", "last", "5"},
       2,
       "repository 'khorus' does not exist on instance"},
      {{"xolkey", "-a", "0", "last", "5"}, 1, "-a: '0' is not a file-set number"},
      {{"xolkey", "-a", "4", "last", "5"}, 1, "file set 4 does not exist: repository KHORUS has 3"},
      {{"xolkey", "-a", "1", "insert", "x", "5"}, 1, "point id 'x' is not a 32-bit number"},
      {{"xolkey", "-a", "1", "insert", "5", "1.2345678"}, 1, "start '1.2345678'"},
      {{"xolkey", "-a", "1", "search", "5"}, 1, "usage: search ID TIME"},
      {{"xolkey", "-a", "1", "frobnicate"}, 1, "unknown command 'frobnicate'"},
      {{"xolkey", "-a", "1", "delete", "5", "100"},
       1,
       "delete of 5 100.000000 failed: no record with that key"},
      {{"xolmetrics", "buckets", "10,5,20,30"}, 1, "buckets"},
      {{"xolmetrics", "watch", "0"}, 1, "usage: watch"},
      {{"xolpoints", "add", "0", "x"}, 1, "number 'x'"},
      {{"xolserver", "--processes", "0"}, 1, "--processes: '0'"},
      {{"xolconfig", "image", "-r", "NOPE"}, 2, "repository 'NOPE' does not exist"},
      {{"xolkey", "dump"}, 1, "option -a FILESET is required; see xolkey --help"},
      {{"xolkey", "insert", "1", "5"}, 1, "option -a FILESET is required"},
      {{"xolpoints", "-r", "KHORUS"}, 1, "option -r does not apply to xolpoints"},
      {{"xolkey", "-z", "-a", "1", "dump"}, 1, "unknown option '-z'"},
      {{"xolkey", "-a", "x", "dump"}, 1, "-a: 'x' is not a file-set number"},
      {{"xolkey", "-a", "1", "-d", "3", "last", "5"}, 1, "see xolkey --help"},
      {{"xolserver", "--frobnicate"}, 1, "unknown argument '--frobnicate'"},
  };
  for (const Case& c : cases) {
    Outcome result = run(c.argv);
    EXPECT_EQ(result.code, c.code) << c.argv.back() << ": " << result.err;
    // One line, "tool: reason".
    EXPECT_EQ(count_lines(result.err), 1) << result.err;
    EXPECT_EQ(result.err.rfind(c.argv[0] + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.argv.back() << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.argv.back();
  }
  // --help answers without a server.
  for (const char* name :
       {"xolserver", "xolconfig", "xolkey", "xolmetrics", "xolpoints", "xolkeycheck"}) {
    Outcome help = run({name, "--help"});
    EXPECT_EQ(help.code, 0) << name;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << name << ": " << help.out;
  }
}

// A utility in another PID or IPC namespace than the server is refused: the
// liveness checks would take the server for ended and the utility for dead.
TEST_F(ToolsTest, UtilityInAnotherNamespaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "new namespaces need root";
  start_server();
  for (const char* kind : {"--pid", "--ipc"}) {
    // unshare puts only its children, not itself, into a new PID namespace, so without --fork
    // xolkey would still run in the old one. The tool needs its full path, as run() completes only
    // the name unshare.
    Outcome refused =
        run({"/usr/bin/unshare", kind, "--fork", tool("xolkey"), "-a", "1", "last", "1"});
    EXPECT_EQ(refused.code, 1) << kind;
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    // The third character tells the kinds apart: 'p' in "--pid", 'i' in "--ipc".
    EXPECT_NE(refused.err.find(std::string("runs in another ") + (kind[2] == 'p' ? "PID" : "IPC") +
                               " namespace than the history server"),
              std::string::npos)
        << refused.err;
  }
  // The same command without unshare succeeds, which pins the refusals on the namespace and not on
  // the arguments or the empty file set.
  EXPECT_EQ(run({"xolkey", "-a", "1", "last", "1"}).code, 0);
}

// --json gives scripts the figures the texts show.
TEST_F(ToolsTest, JsonForScripts) {
  start_server({"--sets", "2", "--entries", "8"});
  // parse throws on anything but valid JSON, so a stray line of text on standard output fails the
  // test here.
  const auto image = nlohmann::json::parse(run({"xolconfig", "image", "--json"}).out);
  EXPECT_EQ(image["instance"], instance_);
  ASSERT_EQ(image["repository_list"].size(), 2u);
  EXPECT_EQ(image["repository_list"][1]["name"], "KHORUS_AGGR");
  // No record has been inserted yet, and the key file is already expected to be 2 * 5096 = 10192
  // bytes long.
  EXPECT_EQ(image["repository_list"][0]["file_sets"][0]["key_file_bytes"], 2 * 5096);
  const auto points = nlohmann::json::parse(run({"xolpoints", "status", "--json"}).out);
  EXPECT_EQ(points["entries"], 8);
  EXPECT_EQ(points["free_entries"], 8);
  EXPECT_EQ(points["working_list_lengths"].size(), 2u);
  // Switched on before the worker starts, so that its single insert is counted as the one hold
  // expected below.
  ASSERT_EQ(run({"xolmetrics", "on"}).code, 0);
  // The worker must still be attached when the report is made. Should an assertion return early,
  // its destructor kills it before the fixture stops the server.
  Process worker;
  ASSERT_TRUE(worker.start({"xolkey", "-a", "1", "--stay", "insert", "4", "10"}));
  ASSERT_TRUE(worker.wait_for("staying attached"));
  const auto metrics = nlohmann::json::parse(run({"xolmetrics", "report", "--json"}).out);
  EXPECT_EQ(metrics["collection"], "on");
  EXPECT_EQ(metrics["buckets"].size(), 4u);
  // The checks in the loop run only for an archives lock; without this flag a report that lacks
  // one would pass unnoticed.
  bool archives = false;
  for (const auto& lock : metrics["locks"]) {
    if (lock["lock"] != "archives") continue;
    archives = true;
    EXPECT_EQ(lock["holds"], 1);
    EXPECT_EQ(lock["processes"][0]["process"], "xolkey");
  }
  EXPECT_TRUE(archives) << metrics.dump();
  worker.stop(SIGINT);
}

}  // namespace
}  // namespace xol::tools_test
