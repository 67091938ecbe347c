// One record per key through the real tools: records that start where the
// previous one ends (how a historian writes) and records that overlap are
// told from a second record with the same key, by insert, load and
// load --skip-existing; keys stored twice all the same are reported by
// verify and the checker.
#include <string>
#include <vector>

#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

class KeyUniquenessTest : public ToolsTest {
 protected:
  Outcome key(std::vector<std::string> words, const std::string& input = "") {
    std::vector<std::string> argv{"xolkey", "-a", "1"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, input);
  }
};

TEST_F(KeyUniquenessTest, AStoredKeyIsRefusedWhateverTheRecordsAroundIt) {
  start_server();
  // Point 7: contiguous records; point 8: one long record that covers the
  // start of the next (overlap); point 9: an open record before others.
  const std::string records =
      "7,100,200\n7,200,300\n7,300,400\n"
      "8,100,1000\n8,500,600\n"
      "9,100,open\n9,150,160\n";
  Outcome loaded = key({"load"}, records);
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("inserted 7 records"), std::string::npos) << loaded.out;

  struct Case {
    std::string id, start, end;
  };
  for (const Case& c : std::vector<Case>{{"7", "200", "250"},
                                         {"7", "300", "400"},
                                         {"8", "500", "600"},
                                         {"9", "150", "170"},
                                         {"7", "100", "200"}}) {
    Outcome again = key({"insert", c.id, c.start, c.end});
    EXPECT_EQ(again.code, 1) << c.id << " " << c.start << ": " << again.out;
    EXPECT_NE(again.err.find("a record with key " + c.id + " " + c.start + ".000000 exists"),
              std::string::npos)
        << again.err;
  }
  // New keys between and after stored ones still go in.
  EXPECT_EQ(key({"insert", "7", "400", "500"}).code, 0);
  EXPECT_EQ(key({"insert", "8", "700", "800"}).code, 0);

  // A load of the same records again refuses every line; --skip-existing
  // passes over exactly those and adds the new ones.
  Outcome repeated = key({"load"}, records);
  EXPECT_EQ(repeated.code, 1);
  EXPECT_NE(repeated.err.find("inserted 0 records, refused 7 lines"), std::string::npos)
      << repeated.err;
  Outcome resumed = key({"--skip-existing", "load"}, records + "7,500,600\n9,160,170\n");
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("inserted 2 records, skipped 7 that exist"), std::string::npos)
      << resumed.out;

  Outcome dump = key({"dump"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(count_lines(dump.out), 11) << dump.out;
  Outcome verify = key({"verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find("ok: 11 records"), std::string::npos) << verify.out;

  // Across the levels of a deeper tree: a point's day of contiguous
  // minutes, loaded twice.
  std::string day;
  for (int m = 0; m < 1440; ++m)
    day += "20," + std::to_string(60 * m) + "," + std::to_string(60 * m + 60) + "\n";
  ASSERT_EQ(key({"load"}, day).code, 0);
  Outcome day_again = key({"--skip-existing", "load"}, day);
  EXPECT_EQ(day_again.code, 0) << day_again.err;
  EXPECT_NE(day_again.out.find("inserted 0 records, skipped 1440 that exist"), std::string::npos)
      << day_again.out;
  Outcome stat = key({"stat", "--json"});
  EXPECT_NE(stat.out.find("\"levels\": 2"), std::string::npos) << stat.out;
}

TEST_F(KeyUniquenessTest, KeysStoredTwiceAreListedAndTheExitCodeSaysSo) {
  start_server();
  ASSERT_EQ(key({"load"}, "3,10,20\n3,20,30\n4,10,20\n").code, 0);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(key({"--allow-duplicates", "insert", "3", "20", "25"}).code, 0);
  ASSERT_EQ(key({"--allow-duplicates", "insert", "4", "10", "11"}).code, 0);

  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"xolkey", "-a", "1", "verify"}, {"xolkeycheck", "-a", "1"}}) {
    Outcome checked = run(argv);
    EXPECT_EQ(checked.code, 3) << argv[0] << ": " << checked.err;
    EXPECT_NE(checked.out.find("ok: 6 records"), std::string::npos) << checked.out;
    EXPECT_NE(checked.err.find(argv[0] + ": 2 keys are stored more than once: 3 20.000000 (3 "
                                         "records), 4 10.000000 (2 records)"),
              std::string::npos)
        << checked.err;
  }
  // The records are all still listed; dump is no check.
  Outcome dump = key({"dump"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(count_lines(dump.out), 6);
}

}  // namespace
}  // namespace xol::tools_test
