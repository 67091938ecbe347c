// What the reading commands show and what they leave: the server's status
// with a utility attached and a backup running, the statistics and the check
// of a backup copy in place, and the configuration printed with no
// config.dat.  None of them makes a file.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

namespace fs = std::filesystem;

// Every path below the folder.
std::set<std::string> tree_of(const std::string& folder) {
  std::set<std::string> paths;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
    paths.insert(entry.path().string());
  return paths;
}

nlohmann::json parsed(const Outcome& outcome) {
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  nlohmann::json doc = nlohmann::json::parse(outcome.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << outcome.out;
  return doc;
}

class ReadingCommandsTest : public ToolsTest {};

TEST_F(ReadingCommandsTest, StatusShowsTheServerAnAttachedUtilityAndARunningBackup) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 20000)).code, 0);
  Process staying;
  ASSERT_TRUE(staying.start({tool("xolkey"), "-a", "2", "--stay", "insert", "1", "1", "2"}));
  ASSERT_TRUE(staying.wait_for("staying attached"));

  nlohmann::json status = parsed(run({"xolconfig", "status", "--json"}));
  EXPECT_EQ(status["instance"], instance_);
  EXPECT_EQ(status["server"]["pid"], server_.pid());
  EXPECT_TRUE(status["server"]["since"].is_string());
  ASSERT_EQ(status["attached"].size(), 1u) << status.dump();
  EXPECT_EQ(status["attached"][0]["pid"], staying.pid());
  EXPECT_EQ(status["attached"][0]["executable"], tool("xolkey"));
  EXPECT_TRUE(status["attached"][0]["since"].is_string());
  const nlohmann::json& khorus = status["repositories"][0];
  EXPECT_EQ(khorus["name"], "KHORUS");
  EXPECT_EQ(khorus["path"], data_dir() + "/arcs/");
  EXPECT_EQ(khorus["stored_path"], "$TALX_REPOSITORY_PATH/");
  const nlohmann::json& first = khorus["file_sets"][0];
  EXPECT_EQ(first["path"], arcs("arc1/"));
  EXPECT_EQ(first["key_file_bytes"], fs::file_size(arcs("arc1/keys.dat")));
  EXPECT_EQ(first["journal"], "none");  // the load wrote a new file: no change made one
  EXPECT_TRUE(khorus["backup"].is_null());

  // A slow backup shows its file set and progress while it runs.
  Process backup;
  ASSERT_TRUE(
      backup.start({tool("xolkey"), "-a", "1", "backup", "--pause-ms=200", data_file("copy.dat")}));
  nlohmann::json running;
  for (int tries = 0; tries < 100; ++tries) {
    running = parsed(run({"xolconfig", "status", "--json"}))["repositories"][0]["backup"];
    if (!running.is_null()) break;
    usleep(20000);
  }
  ASSERT_FALSE(running.is_null());
  EXPECT_EQ(running["file_set"], 1);
  EXPECT_GT(running["copied_bytes"].get<long long>(), 0);
  EXPECT_LT(running["percent"].get<int>(), 100);
  EXPECT_EQ(running["total_bytes"], fs::file_size(arcs("arc1/keys.dat")));
  Outcome text = run({"xolconfig", "status"});
  EXPECT_NE(text.out.find("pid " + std::to_string(staying.pid())), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("backup:   file set 1, "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(arcs("arc1/") + " (stored as \"$TALX_REPOSITORY_PATH/arc1\\\")"),
            std::string::npos)
      << text.out;
  // Killed, the backup leaves its mark in the image: no longer shown as
  // running, but as stopped.
  ASSERT_EQ(::kill(backup.pid(), SIGKILL), 0);
  backup.stop(SIGKILL);
  nlohmann::json after = parsed(run({"xolconfig", "status", "--json"}))["repositories"][0];
  EXPECT_TRUE(after["backup"].is_null()) << after.dump();
  EXPECT_EQ(after["backup_died"]["file_set"], 1) << after.dump();
  EXPECT_EQ(staying.stop(SIGINT).code, 0);
}

TEST_F(ReadingCommandsTest, StatAndCheckOfABackupCopyInPlaceLeaveNoJournal) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(1, 5000)).code, 0);
  const std::string copy = data_file("copy.dat");
  ASSERT_EQ(run({"xolkey", "-a", "1", "backup", copy}).code, 0);
  ::chmod(copy.c_str(), 0440);  // as a kept copy may be

  nlohmann::json stat = parsed(run({"xolkey", "stat", "--json", "--file", copy}));
  EXPECT_EQ(stat["records"], 5000);
  EXPECT_EQ(stat["file_bytes"], fs::file_size(copy));
  EXPECT_EQ(stat["journal"], "none");
  ASSERT_EQ(stat["level_list"].size(), stat["levels"].get<std::size_t>());
  long long nodes = 0, keys = 0;
  for (const auto& level : stat["level_list"]) {
    nodes += level["nodes"].get<long long>();
    keys += level["keys"].get<long long>();
    EXPECT_GT(level["fill"].get<double>(), 0.0);
    EXPECT_LE(level["fill"].get<double>(), 1.0);
  }
  EXPECT_EQ(nodes, stat["nodes"].get<long long>());
  EXPECT_EQ(keys, 5000);
  EXPECT_EQ(stat["unused_bytes"].get<long long>(),
            static_cast<long long>(fs::file_size(copy)) - 4 - nodes * 5096);

  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"xolkey", "verify", "--file", copy},
        {"xolkeycheck", "--file", copy}}) {
    Outcome checked = run(argv);
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_NE(checked.out.find("ok: 5000 records"), std::string::npos) << checked.out;
  }
  EXPECT_EQ(count_lines(run({"xolkey", "dump", "--file", copy}).out), 5000);
  EXPECT_FALSE(fs::exists(copy + "-journal"));

  // A journal planted beside the copy, writable by every account: the
  // library will not use it; stat says so and why, and the check, after
  // finding the tree itself sound, fails with the reason.
  xol::test::write_file(copy + "-journal", std::string(8192, '\0'));
  ::chmod((copy + "-journal").c_str(), 0666);
  nlohmann::json planted = parsed(run({"xolkey", "stat", "--json", "--file", copy}));
  EXPECT_EQ(planted["journal"], "untrusted");
  EXPECT_NE(planted["journal_reason"].get<std::string>().find("is not trusted"), std::string::npos);
  Outcome planted_check = run({"xolkey", "verify", "--file", copy});
  EXPECT_EQ(planted_check.code, 1) << planted_check.err;
  EXPECT_NE(planted_check.out.find("ok: 5000 records"), std::string::npos) << planted_check.out;
  EXPECT_NE(planted_check.err.find("is not trusted"), std::string::npos) << planted_check.err;

  // The key file itself, through its file set: the same figures.
  nlohmann::json live = parsed(run({"xolkey", "-a", "1", "stat", "--json"}));
  EXPECT_EQ(live["records"], 5000);
  EXPECT_EQ(live["levels"], stat["levels"]);

  struct Refused {
    std::vector<std::string> argv;
    std::string message;
  };
  for (const Refused& r : std::vector<Refused>{
           {{"xolkey", "stat", "--file", data_file("none.dat")},
            "xolkey: cannot open the key file " + data_file("none.dat") +
                ": No such file or directory"},
           {{"xolkey", "-a", "1", "verify", "--file", copy}, "takes no -a or -r"},
           {{"xolkey", "insert", "--file", copy, "1", "2"}, "--file belongs to verify"},
           {{"xolkeycheck", "-a", "1", "--pause-ms=5"}, "--pause-ms belongs to backup"},
           {{"xolkey", "-a", "1", "restore", data_file("none.dat")},
            "xolkey: cannot open the copy " + data_file("none.dat")},
       }) {
    Outcome refused = run(r.argv);
    EXPECT_EQ(refused.code, 1) << r.argv[1];
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
  }
}

TEST_F(ReadingCommandsTest, PrintWithoutConfigurationShowsTheDefaultsAndWritesNothing) {
  const std::set<std::string> before = tree_of(data_dir());
  Outcome printed = run({"xolconfig", "print"});
  EXPECT_EQ(printed.code, 0) << printed.err;
  EXPECT_NE(printed.out.find("Name:            KHORUS_AGGR"), std::string::npos) << printed.out;
  EXPECT_NE(printed.out.find("File Path:       " + data_dir() +
                             "/arcs/ (stored as \"$TALX_REPOSITORY_PATH/\")"),
            std::string::npos)
      << printed.out;
  EXPECT_NE(printed.err.find("nothing was written"), std::string::npos) << printed.err;
  // Reading commands with no server fail and make nothing either.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"xolconfig", "image"}, {"xolconfig", "status"}}) {
    EXPECT_EQ(run(argv).code, 1) << argv[1];
  }
  EXPECT_EQ(tree_of(data_dir()), before);

  // With a config.dat, print shows it as it is, says nothing of defaults,
  // and leaves both files byte for byte.
  ASSERT_EQ(run({"xolconfig", "create"}).code, 0);
  const std::string config = xol::test::read_file(data_file("config.dat"));
  Outcome again = run({"xolconfig", "print"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("number_reps:   0"), std::string::npos) << again.out;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(xol::test::read_file(data_file("config.dat")), config);
}

}  // namespace
}  // namespace xol::tools_test
