/*
 * Pins the 220-byte tuning record and the way it is loaded from and saved to tune.dat. Tests write
 * a file image, run load(), which returns the printed text, and then compare both the record and
 * the file with expected bytes. The cases run from a missing or short file through the older
 * 168-byte layout to a current file with values out of bounds, and end with saving. Comparing
 * whole images also exposes changes in fields that a test does not name.
 */
#include "config/tune_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/config/config_test_util.h"
#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

using config::default_tune_record;

class TuneFileTest : public HistorianTest {
 protected:
  std::string tune_path() const { return data_file("tune.dat"); }

  // Loads tune.dat and returns what the load printed.
  std::string load(TuneRecord& tune) {
    testing::internal::CaptureStdout();
    xol_load_tune_data(&tune);
    return testing::internal::GetCapturedStdout();
  }
};

// The record is the word -1, 36 reserved zero bytes and fifteen 12-byte triples from offset 40: 40
// + 15 * 12 = 220. Fourteen triples hold integers; the one at 124 holds floats and is checked
// last.
TEST_F(TuneFileTest, DefaultsMatchTheLayoutByteForByte) {
  TuneRecord tune = default_tune_record();
  std::string bytes = bytes_of(tune);
  ASSERT_EQ(bytes.size(), 220u);
  EXPECT_EQ(value_at<std::int32_t>(bytes, 0), -1);
  EXPECT_EQ(bytes.substr(4, 36), std::string(36, '\0'));
  // (offset, value, minimum, maximum) of the integer triples.
  const struct {
    std::size_t offset;
    // 64 bits wide because the maximum 4294864896 does not fit a signed 32-bit integer. That is
    // also why maxima are compared as unsigned below.
    std::int64_t value, minimum, maximum;
  } triples[] = {
      {40, 1, 1, 1000},
      {52, 1000, 100, 100000},
      {64, 262144, 131072, 4194304},
      {76, 10000, 100, 1000000},
      {88, 0, 2, 5000},
      {100, 1000000, 16384, 1048576},
      {112, 1048576000, 104857600, 4294864896},
      {136, 2592000, 3600, 157680000},
      {148, 86400, 60, 157680000},
      {160, 86400, 60, 1261440000},
      {172, 0, 0, 0},
      {184, 256, 32, 1024},
      {196, 1024, 256, 65536},
      {208, 0, 0, 1000},
  };
  for (const auto& t : triples) {
    SCOPED_TRACE(t.offset);
    EXPECT_EQ(value_at<std::int32_t>(bytes, t.offset), static_cast<std::int32_t>(t.value));
    EXPECT_EQ(value_at<std::int32_t>(bytes, t.offset + 4), static_cast<std::int32_t>(t.minimum));
    EXPECT_EQ(value_at<std::uint32_t>(bytes, t.offset + 8), static_cast<std::uint32_t>(t.maximum));
  }
  EXPECT_EQ(value_at<float>(bytes, 124), 0.95f);
  EXPECT_EQ(value_at<float>(bytes, 128), 0.5f);
  EXPECT_EQ(value_at<float>(bytes, 132), 1.0f);
}

TEST_F(TuneFileTest, MissingFileGivesDefaultsAndLeavesThemOnDisk) {
  TuneRecord tune;
  // The pattern would show through in any byte that the load failed to set.
  std::memset(&tune, 0x5a, sizeof tune);
  EXPECT_EQ(load(tune), "");
  TuneRecord defaults = default_tune_record();
  EXPECT_EQ(bytes_of(tune), bytes_of(defaults));
  EXPECT_EQ(read_file(tune_path()), bytes_of(defaults));
  struct stat st;
  ASSERT_EQ(::stat(tune_path().c_str(), &st), 0);
  // The owner needs both rights, or the saved defaults could not be read and replaced later.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // never writable by other accounts
}

TEST_F(TuneFileTest, ShortFilesAreReportedAndReplacedByDefaults) {
  // 167 is one byte short of the old layout, the smallest size that still loads.
  for (std::size_t size : {0u, 1u, 100u, 167u}) {
    SCOPED_TRACE(size);
    write_file(tune_path(), std::string(size, '\x07'));
    TuneRecord tune;
    EXPECT_EQ(load(tune),
              "ERROR:  Tuning file '$TALX_REPOSITORY_DAT/tune.dat' corrupt!\n"
              "ERROR:  Unable to read tuning information!\n");
    EXPECT_EQ(bytes_of(tune), bytes_of(default_tune_record()));
    EXPECT_EQ(read_file(tune_path()), bytes_of(default_tune_record()));
  }
}

TEST_F(TuneFileTest, OldLayoutIsUpgradedByteByByte) {
  std::string old;
  // The old layout has no leading -1, so a first word of 0 or more, here 1000, identifies it.
  for (int i = 0; i < 42; ++i) old += word(1000 + i);  // 14 triples, first word >= 0
  ASSERT_EQ(old.size(), 168u);
  // Keep the time maxima inside their limits so that nothing else changes.
  old.replace(96 + 8, 4, word(157680000));
  // Old offsets are the current ones less 40: arc_future moves from 148 to 108 and arc_past from
  // 160 to 120. Adding 8 reaches the maximum.
  old.replace(108 + 8, 4, word(157680000));
  old.replace(120 + 8, 4, word(1261440000));
  // The number_arcs maximum is 1014: free_filesets 0 stays.
  write_file(tune_path(), old);
  TuneRecord tune;
  EXPECT_EQ(load(tune), "");
  // The upgrade puts the marker and reserved words in front and a default free_filesets triple
  // behind: 4 + 36 + 168 + 12 = 220 bytes.
  std::string expected = word(-1) + std::string(36, '\0') + old + word(0) + word(0) + word(1000);
  EXPECT_EQ(bytes_of(tune), expected);
  EXPECT_EQ(read_file(tune_path()), expected);
}

TEST_F(TuneFileTest, CurrentLayoutRulesOnLoad) {
  // Cases: what the file holds, what the load must hold, whether the file is rewritten.
  struct Case {
    const char* name;
    // damage edits the record written to the file, and expect edits the defaults that the load is
    // compared with. An empty expect therefore means that the load has to undo the damage.
    void (*damage)(TuneRecord&);
    void (*expect)(TuneRecord&);
    bool rewritten;
  };
  const Case cases[] = {
      {"unchanged", [](TuneRecord&) {}, [](TuneRecord&) {}, false},
      {"timespan maximum too large", [](TuneRecord& t) { t.timespan.maximum = 200000000; },
       [](TuneRecord&) {}, false},
      {"arc_past maximum too large, others small",
       [](TuneRecord& t) {
         // One above the limit. The other two maxima are lowered, yet all three must come back at
         // their defaults.
         t.arc_past.maximum = 1261440001;
         t.timespan.maximum = 5000;
         t.arc_future.maximum = 6000;
       },
       [](TuneRecord&) {}, false},
      {"free_filesets above the number_arcs maximum",
       [](TuneRecord& t) {
         // 6000 exceeds the number_arcs maximum of 5000, so the whole triple returns to {0, 0,
         // 1000}, not just the value.
         t.free_filesets = {6000, 1, 7000};
       },
       [](TuneRecord&) {}, true},
      {"negative free_filesets",
       [](TuneRecord& t) {
         t.free_filesets = {-1, 0, 1000};
       },
       [](TuneRecord&) {}, true},
      {"free_filesets at the maximum is kept",
       [](TuneRecord& t) {
         // The bound is the number_arcs maximum of 5000, not the triple's own maximum of 1000, and
         // it is inclusive.
         t.free_filesets = {5000, 0, 1000};
       },
       [](TuneRecord& t) {
         t.free_filesets = {5000, 0, 1000};
       },
       false},
      {"reserved words are carried", [](TuneRecord& t) { t.reserved[3] = 77; },
       [](TuneRecord& t) { t.reserved[3] = 77; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuneRecord on_file = default_tune_record();
    c.damage(on_file);
    write_file(tune_path(), bytes_of(on_file));
    TuneRecord expected = default_tune_record();
    c.expect(expected);
    TuneRecord tune;
    EXPECT_EQ(load(tune), "");
    EXPECT_EQ(bytes_of(tune), bytes_of(expected));
    // Corrected time maxima stay in memory only and the file keeps its old bytes; a reset of
    // free_filesets is also written back.
    EXPECT_EQ(read_file(tune_path()), c.rewritten ? bytes_of(expected) : bytes_of(on_file));
  }
}

TEST_F(TuneFileTest, CurrentLayoutShorterThanTheRecordKeepsDefaultsBeyondTheFile) {
  TuneRecord on_file = default_tune_record();
  on_file.global_1.value = 9;
  // The 20 bytes cut off hold defaults in on_file. Equality below thus shows that the load
  // supplied them and still took the 9 from the file.
  write_file(tune_path(), bytes_of(on_file).substr(0, 200));
  TuneRecord tune;
  std::memset(&tune, 0x33, sizeof tune);
  EXPECT_EQ(load(tune), "");
  EXPECT_EQ(bytes_of(tune), bytes_of(on_file));
}

TEST_F(TuneFileTest, SaveReportsFailureAndWritesTheRecord) {
  TuneRecord tune = default_tune_record();
  tune.cache_size.value = 512;
  EXPECT_EQ(xol_save_tune_data(&tune), 0);
  EXPECT_EQ(read_file(tune_path()), bytes_of(tune));
  // A null record and a folder that does not exist give the same status.
  EXPECT_EQ(xol_save_tune_data(nullptr), -1072);
  ScopedEnv missing("TALX_REPOSITORY_DAT", (data_dir() + "/no/such/folder").c_str());
  EXPECT_EQ(xol_save_tune_data(&tune), -1072);
}

}  // namespace
}  // namespace xol::test
