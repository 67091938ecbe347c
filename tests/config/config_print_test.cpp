/*
 * Pins the text that xol_print_config_data writes to standard output, character for character. The
 * first test builds one repository with two file sets in memory, captures the output and compares
 * it with a literal. The second covers a configuration without repositories and a null pointer.
 * Times are printed as calendar dates, so the fixture sets the time zone to UTC before a test
 * runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

class ConfigPrintTest : public HistorianTest {
 protected:
  // tz_ is initialized before this body runs, so tzset() already picks up UTC.
  ConfigPrintTest() { ::tzset(); }
  ~ConfigPrintTest() override { ::tzset(); }
  ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(ConfigPrintTest, PrintedTextMatchesTheGoldenText) {
  FileSetRecord file_sets[2];
  // The second file set leaves most fields unset, and the zero fill is what makes them print as 0.
  std::memset(file_sets, 0, sizeof file_sets);
  std::strcpy(file_sets[0].path, "$TALX_REPOSITORY_PATH/arc1\\");
  file_sets[0].status = 3;
  // 86400 seconds is one day after the epoch, hence 02-Jan-1970. The 5 microseconds are padded
  // with blanks to six columns, not zeros.
  file_sets[0].t1 = {86400, 5};
  file_sets[0].t2 = {1700000000, 123456};
  file_sets[0].size = -1;
  file_sets[0].threshold = 0.5f;
  file_sets[0].timespan = 3600;
  std::strcpy(file_sets[1].path, "D:\\h\\arc2\\");
  file_sets[1].t1 = {0, 0};
  // One second before the epoch, which must print as 31-Dec-1969 23:59:59.
  file_sets[1].t2 = {-1, 0};

  RepositoryEntry entry;
  std::memset(&entry, 0, sizeof entry);
  std::strcpy(entry.record.name, "KHORUS");
  std::strcpy(entry.record.path, "$TALX_REPOSITORY_PATH/");
  std::strcpy(entry.record.backup_path, "not printed");
  entry.record.number_points = 10000;
  entry.record.number_arcs = 2;
  entry.record.queue_size = 1000000;
  entry.record.size = 1048576000;
  entry.record.threshold = 0.95f;
  entry.record.timespan = 2592000;
  entry.record.arc_future = 86400;
  entry.record.arc_past = 31536000;
  entry.record.cache_size = 256;
  entry.record.aux_value = 1024;
  entry.record.free_filesets = 4;
  // The entry only borrows this local array, so the configuration must not be passed to
  // xol_free_config_data.
  entry.file_sets = file_sets;
  // Of these header values only the first, number_reps, appears in the golden text.
  ConfigData config{1, 0, 1000, 262144, 45, &entry};

  testing::internal::CaptureStdout();
  xol_print_config_data(&config);
  std::string printed = testing::internal::GetCapturedStdout();
  const char* golden =
      "\n"
      "HEADER:\n"
      "\n"
      "   number_reps:   1\n"
      "\n"
      "HISTORY SET:\n"
      "\n"
      "   Name:            KHORUS\n"
      "   File Path:       $TALX_REPOSITORY_PATH/\n"
      "   Queue Size:      1000000\n"
      "   Number Arcs:     2\n"
      "   Size:            1048576000\n"
      "   Threshold:       0.950000\n"
      "   Timespan:        2592000\n"
      "   Arc Future:      86400\n"
      "   Arc Past:        31536000\n"
      "   Cache Size:      256\n"
      "   Number Points:   10000\n"
      "   Free fileset:    4\n"
      "\n"
      "   FILE SETS:\n"
      "\n"
      "      File Path:  $TALX_REPOSITORY_PATH/arc1\\\n"
      "         Status:     3\n"
      "         T1:         02-Jan-1970 00:00:00   86400.     5\n"
      "         T2:         14-Nov-2023 22:13:20   1700000000.123456\n"
      "         Size:       -1\n"
      "         Threshold:  0.500000\n"
      "         Timespan:   3600\n"
      "\n"
      "      File Path:  D:\\h\\arc2\\\n"
      "         Status:     0\n"
      "         T1:         01-Jan-1970 00:00:00   0.     0\n"
      "         T2:         31-Dec-1969 23:59:59   -1.     0\n"
      "         Size:       0\n"
      "         Threshold:  0.000000\n"
      "         Timespan:   0\n"
      "\n";
  EXPECT_EQ(printed, golden);
}

TEST_F(ConfigPrintTest, EmptyConfigurationPrintsOnlyTheHeader) {
  // The count says 3 but the pointer is null, so the printer must not rely on the count alone.
  ConfigData config{3, 0, 0, 0, 45, nullptr};
  testing::internal::CaptureStdout();
  xol_print_config_data(&config);
  // A null configuration adds nothing: the expected text holds a single header.
  xol_print_config_data(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nHEADER:\n\n   number_reps:   3\n\n");
}

}  // namespace
}  // namespace xol::test
