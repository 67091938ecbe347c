/*
 * Builds config.dat images byte by byte for versions 42 to 45, loads them with
 * xol_load_config_data and compares the records in memory, the file on disk and the status code.
 * FileRepository describes one repository and yields its bytes, so the same object serves as input
 * and, after adjustment, as the expected result of an upgrade. The usual path is sample(),
 * config_file(), write_file(), load(), then checks on config_ and on the file read back. The
 * fixture owns config_, and a test that loads successfully more than once frees it in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/tune_file.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

// One repository as a version of config.dat stores it.
struct FileRepository {
  std::string name;
  std::string path;
  std::int32_t number_points = 500;
  std::int32_t queue_size = 20000;
  std::int32_t size = 4096;
  float threshold = 0.75f;
  std::int32_t backup_fileset = 2;
  std::int32_t backup_active = 1;
  std::string backup_path;
  std::int32_t free_filesets = 0;
  std::vector<std::string> file_set_paths;
  // Setting it lets a record claim a count that disagrees with the file sets that follow, as the
  // damaged-file cases do with 2147483647 and -1.
  std::int32_t number_arcs = -99;  // -99: the number of paths

  // The appending order is the file layout, so moving a field breaks the offsets used in the
  // tests. A record takes 316 bytes in version 42, 580 in 43 and 44, and 584 in 45.
  std::string record(int version) const {
    std::string r =
        text_field(name, 16) + text_field(path, 256) + word(number_points) +
        word(number_arcs == -99 ? static_cast<std::int32_t>(file_set_paths.size()) : number_arcs) +
        word(queue_size) + word(size) + bytes_of(threshold) + word(3600) + word(60) + word(120) +
        word(5) + word(256) + word(1024);
    // The common part is 16 + 256 bytes of text and eleven 4-byte values: 272 + 44 = 316.
    if (version == 42) return r;
    r += word(backup_fileset) + word(backup_active) + text_field(backup_path, 256);
    // Only version 45 stores this last word, so versions 43 and 44 differ in their header but not
    // in their record layout.
    if (version == 45) r += word(free_filesets);
    return r;
  }

  // Each entry takes 4 + 256 + 7 * 4 = 288 bytes. The loop follows the paths and ignores
  // number_arcs, so a false count never changes what is written here.
  std::string file_sets() const {
    std::string out;
    for (std::size_t i = 0; i < file_set_paths.size(); ++i) {
      out += word(static_cast<std::int32_t>(i)) + text_field(file_set_paths[i], 256) + word(1000) +
             word(5) + word(2000) + word(6) + word(-1) + bytes_of(0.5f) + word(7);
    }
    return out;
  }
};

// Five words make 20 bytes, with the repository count first and the version last. The values 11,
// 22 and 33 differ so that a swap of the middle words would show after loading.
std::string header(std::int32_t reps, std::int32_t version) {
  return word(reps) + word(11) + word(22) + word(33) + word(version);
}

// Each record is followed at once by its own file sets. In version 45 the first record therefore
// starts at offset 20 and its first file set at 20 + 584 = 604.
std::string config_file(int version, const std::vector<FileRepository>& reps) {
  std::string out = header(static_cast<std::int32_t>(reps.size()), version);
  for (const auto& r : reps) out += r.record(version) + r.file_sets();
  return out;
}

class ConfigFileTest : public HistorianTest {
 protected:
  // config_ is zeroed because the destructor frees it even when a test stops before its first
  // load.
  ConfigFileTest() : tune_(config::default_tune_record()) {
    std::memset(&config_, 0, sizeof config_);
  }
  ~ConfigFileTest() override { xol_free_config_data(&config_); }

  std::string config_path() const { return data_file("config.dat"); }

  // Keeps what the loader prints in output_, replacing the text of the previous load. It does not
  // release what config_ already holds; that is left to the caller.
  StatusCode load() {
    testing::internal::CaptureStdout();
    StatusCode status = xol_load_config_data(&tune_, &config_);
    output_ = testing::internal::GetCapturedStdout();
    return status;
  }

  // The appended aggregate repository takes its paths from the data root when one is set. With it
  // cleared, they start with $TALX_REPOSITORY_PATH, as the upgrade test expects.
  ScopedEnv data_root_{"TALX_HISTORIAN_DATA_ROOT", nullptr};
  TuneRecord tune_;
  ConfigData config_;
  std::string output_;
};

// Two file sets make a one-repository version 45 file 20 + 584 + 576 = 1180 bytes long.
// backup_path equals path plus "backup\", which is also what the version 42 conversion builds.
FileRepository sample(const std::string& name) {
  FileRepository r;
  r.name = name;
  r.path = "D:\\h\\";
  r.backup_path = "D:\\h\\backup\\";
  r.file_set_paths = {"D:\\h\\arc1\\", "D:\\h\\arc2\\"};
  return r;
}

TEST_F(ConfigFileTest, CurrentVersionLoadsUnchangedAndIsNotRewritten) {
  FileRepository r = sample("PLANT");
  // This count is inside the accepted range, so the loader has no reason to replace it and the
  // bytes can stay equal.
  r.free_filesets = 4;
  std::string bytes = config_file(45, {r});
  write_file(config_path(), bytes);
  ::chmod(config_path().c_str(), 0444);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(output_, "");
  EXPECT_EQ(read_file(config_path()), bytes);
  ASSERT_EQ(config_.number_reps, 1);
  EXPECT_EQ(config_.header_word, 11);
  EXPECT_EQ(config_.global_2, 22);
  EXPECT_EQ(config_.global_3, 33);
  EXPECT_EQ(config_.version, 45);
  // Comparing the raw struct with the file bytes also pins its layout: RepositoryRecord must match
  // the 584-byte record with no extra padding.
  EXPECT_EQ(bytes_of(config_.reps[0].record), r.record(45));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(config_.reps[0].file_sets), std::size_t{2} * 288),
      r.file_sets());
  // A save writes the same bytes back.
  ::chmod(config_path().c_str(), 0644);
  EXPECT_EQ(xol_save_config_data(&config_), 0);
  EXPECT_EQ(read_file(config_path()), bytes);
}

// Versions below 44 also gain a KHORUS_AGGR repository, while version 44 only gets the longer
// record.
TEST_F(ConfigFileTest, OlderVersionsAreConvertedByteByByte) {
  // (version, whether KHORUS_AGGR is appended)
  for (int version : {42, 43, 44}) {
    SCOPED_TRACE(version);
    FileRepository r = sample("PLANT");
    write_file(config_path(), config_file(version, {r}));
    ASSERT_EQ(load(), 0);
    FileRepository converted = r;
    converted.free_filesets = 0;
    // Version 42 stores no backup fields, so the 2 and 1 that FileRepository holds by default
    // never reach the file and zeros are expected.
    if (version == 42) {
      converted.backup_fileset = 0;
      converted.backup_active = 0;  // backup_path is D:\h\backup\ as built from path
    }
    // The first repository becomes 584 + 576 = 1160 bytes, giving a 1180-byte file. An appended
    // aggregate adds 584 + 3 * 288 = 1448 bytes, giving 2628.
    std::string expected_first = converted.record(45) + converted.file_sets();
    std::string written = read_file(config_path());
    const bool appended = version < 44;
    EXPECT_EQ(config_.number_reps, appended ? 2 : 1);
    EXPECT_EQ(written.substr(0, 20), header(appended ? 2 : 1, 45));
    EXPECT_EQ(written.substr(20, expected_first.size()), expected_first);
    if (appended) {
      EXPECT_STREQ(config_.reps[1].record.name, "KHORUS_AGGR");
      EXPECT_EQ(config_.reps[1].record.number_arcs, 3);
      EXPECT_EQ(written.size(), 20 + expected_first.size() + 584 + std::size_t{3} * 288);
    } else {
      EXPECT_EQ(written.size(), 20 + expected_first.size());
    }
    xol_free_config_data(&config_);
  }
}

// The lower-case name must count as the aggregate already present, or the upgrade would append a
// second one. The first word of the rewritten file confirms the count on disk.
TEST_F(ConfigFileTest, UpgradeKeepsAnAggregateRepositoryOfAnySpelling) {
  write_file(config_path(), config_file(43, {sample("PLANT"), sample("khorus_aggr")}));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(config_.number_reps, 2);
  EXPECT_EQ(value_at<std::int32_t>(read_file(config_path()), 0), 2);
}

// A setting of 4 gives the appended aggregate four file sets, ending in arc004. Building the
// defaults without a config.dat gives five for the same setting, so the two counts must not be
// merged.
TEST_F(ConfigFileTest, UpgradeAddsAggregateWithFreeFileSetCount) {
  tune_.free_filesets = {4, 0, 1000};
  write_file(config_path(), config_file(42, {sample("PLANT")}));
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(config_.number_reps, 2);
  EXPECT_EQ(config_.reps[1].record.number_arcs, 4);
  EXPECT_EQ(config_.reps[1].record.free_filesets, 4);
  EXPECT_STREQ(config_.reps[1].file_sets[3].path, "$TALX_REPOSITORY_PATH/KHORUS_AGGR/arc004\\");
}

// The accepted range ends at 5000 inclusive, not at the 1000 in the tuning entry: 6000 and -3
// become 7, while 5000 stays.
TEST_F(ConfigFileTest, FreeFileSetsOutsideTheTuningLimitTakeTheTuningValue) {
  tune_.free_filesets = {7, 0, 1000};
  FileRepository big = sample("BIG");
  big.free_filesets = 6000;  // number_arcs maximum is 5000
  FileRepository negative = sample("NEG");
  negative.free_filesets = -3;
  FileRepository fine = sample("FINE");
  fine.free_filesets = 5000;
  write_file(config_path(), config_file(45, {big, negative, fine}));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(config_.reps[0].record.free_filesets, 7);
  EXPECT_EQ(config_.reps[1].record.free_filesets, 7);
  EXPECT_EQ(config_.reps[2].record.free_filesets, 5000);
}

// The code tells which part failed: -1073 the header or its version, -1074 a repository record,
// -1075 a file-set array. The lengths cut one byte off a part: 19 of 20, 583 of 584, 315 of 316.
// Likewise good.size() - 21 leaves 1159 of the 1160 bytes after the header.
TEST_F(ConfigFileTest, DamagedFilesFailWithTheirCodes) {
  FileRepository r = sample("PLANT");
  std::string good = config_file(45, {r});
  FileRepository huge_arcs = r;
  huge_arcs.number_arcs = 2147483647;
  FileRepository negative_arcs = r;
  negative_arcs.number_arcs = -1;
  const struct {
    const char* name;
    std::string bytes;
    StatusCode status;
  } cases[] = {
      {"empty", "", -1073},
      {"short header", good.substr(0, 19), -1073},
      {"version 41", header(1, 41) + r.record(45), -1073},
      {"version 46", header(1, 46) + r.record(45), -1073},
      {"short record", good.substr(0, 20 + 583), -1074},
      {"short version-42 record", config_file(42, {r}).substr(0, 20 + 315), -1074},
      {"number_reps 2147483647", header(2147483647, 45) + good.substr(20), -1074},
      {"negative number_reps", header(-1, 45), -1074},
      {"missing second repository", header(2, 45) + good.substr(20), -1074},
      {"short file-set array", good.substr(0, good.size() - 1), -1075},
      // Which record falls short first decides, whatever number_reps claims.
      {"short first file-set array of two repositories",
       header(2, 45) + good.substr(20, good.size() - 21), -1075},
      {"short first file-set array of 2147483647 repositories",
       header(2147483647, 45) + good.substr(20, good.size() - 21), -1075},
      {"short second record", header(2, 45) + good.substr(20) + r.record(45).substr(0, 100), -1074},
      {"short second file-set array", header(2, 45) + good.substr(20) + good.substr(20, 600),
       -1075},
      {"number_arcs 2147483647", header(1, 45) + huge_arcs.record(45) + r.file_sets(), -1075},
      {"negative number_arcs", header(1, 45) + negative_arcs.record(45), -1075},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_path(), c.bytes);
    // Starting from null, the check after the load shows that a failed load leaves no array
    // behind.
    config_.reps = nullptr;
    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(config_.reps, nullptr);
    EXPECT_EQ(read_file(config_path()), c.bytes);  // never rewritten
  }
}

// The fields are filled to their last byte, leaving no terminator in the file. The loader must
// give up the final character: 15 of 16 for the name, 255 of 256 for the paths.
TEST_F(ConfigFileTest, OverlongTextsStayTerminated) {
  std::string bytes = config_file(45, {sample("PLANT")});
  std::memset(bytes.data() + 20, 'N', 16);             // name
  std::memset(bytes.data() + 20 + 16, 'P', 256);       // path
  std::memset(bytes.data() + 20 + 324, 'B', 256);      // backup_path
  std::memset(bytes.data() + 20 + 584 + 4, 'F', 256);  // first file-set path
  write_file(config_path(), bytes);
  ASSERT_EQ(load(), 0);
  const RepositoryRecord& record = config_.reps[0].record;
  EXPECT_EQ(std::string(record.name), std::string(15, 'N'));
  EXPECT_EQ(std::string(record.path), std::string(255, 'P'));
  EXPECT_EQ(std::string(record.backup_path), std::string(255, 'B'));
  EXPECT_EQ(std::string(config_.reps[0].file_sets[0].path), std::string(255, 'F'));

  // A version-42 record's backup_path is its path and "backup\": one that
  // does not fit the field is refused, never cut to name another folder.
  for (std::size_t length : {248u, 249u, 255u}) {
    SCOPED_TRACE(length);
    std::string old = config_file(42, {sample("OLD")});
    // The rest of the field is still zero, so the path is exactly `length` characters long, even
    // at 255.
    std::memset(old.data() + 20 + 16, 'Q', length);
    write_file(config_path(), old);
    xol_free_config_data(&config_);
    errno = 0;
    // "backup\" adds 7 characters: 248 + 7 = 255 still leaves room for the terminator, while 249 +
    // 7 = 256 does not.
    if (length + 7 <= 255) {
      ASSERT_EQ(load(), 0);
      EXPECT_EQ(std::string(config_.reps[0].record.backup_path),
                std::string(length, 'Q') + "backup\\");
    } else {
      EXPECT_EQ(load(), -1072);
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
  }
}

TEST_F(ConfigFileTest, Version42BackupPathIsBuiltFromPath) {
  write_file(config_path(), config_file(42, {sample("PLANT")}));
  ASSERT_EQ(load(), 0);
  EXPECT_STREQ(config_.reps[0].record.backup_path, "D:\\h\\backup\\");
  EXPECT_EQ(config_.reps[0].record.backup_active, 0);
}

TEST_F(ConfigFileTest, SaveFailuresReturnTheWriteCode) {
  write_file(config_path(), config_file(45, {sample("PLANT")}));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(xol_save_config_data(nullptr), -1072);
  {
    // The inner scope ends the redirection to a folder that does not exist before the later saves,
    // which need the real data folder.
    ScopedEnv missing("TALX_REPOSITORY_DAT", (data_dir() + "/no/such/folder").c_str());
    EXPECT_EQ(xol_save_config_data(&config_), -1072);
  }
  // The pointer is kept aside and put back, because the last save and the fixture's destructor
  // both need the array.
  FileSetRecord* file_sets = config_.reps[0].file_sets;
  config_.reps[0].file_sets = nullptr;  // number_arcs 2 without an array
  EXPECT_EQ(xol_save_config_data(&config_), -1072);
  config_.reps[0].file_sets = file_sets;
  struct stat st;
  ASSERT_EQ(xol_save_config_data(&config_), 0);
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The owner must be able to read and write the saved file, and group and others must not be able
  // to write it. Their read bits are left open.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// The first free must reset the pointer and the count, which lets the second one, and then the
// destructor, run on the same object. A null argument is accepted too.
TEST_F(ConfigFileTest, FreeIsIdempotent) {
  write_file(config_path(), config_file(45, {sample("A"), sample("B")}));
  ASSERT_EQ(load(), 0);
  xol_free_config_data(&config_);
  EXPECT_EQ(config_.reps, nullptr);
  EXPECT_EQ(config_.number_reps, 0);
  xol_free_config_data(&config_);
  xol_free_config_data(nullptr);
}

}  // namespace
}  // namespace xol::test
