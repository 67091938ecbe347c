/*
 * Loads with no config.dat present and checks the two repositories the library then builds: their
 * stored paths, their values and the folders made for them. Environment settings and a text
 * registry file decide whether the first repository is placed under a logical name, a group share
 * or a data root. The fixture clears those settings, and each test sets its own before calling
 * load_defaults(). Since a load also saves config.dat, a test that loads again must first remove
 * that file and free config_.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "config/tune_file.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {
namespace {

namespace fs = std::filesystem;

// Default repositories are built when config.dat is missing.  Every setting
// that steers their location is cleared here and set by the test itself.
class DefaultRepositoriesTest : public HistorianTest {
 protected:
  // Zeroed so that the destructor, or a free placed before the first load, finds an empty
  // configuration.
  DefaultRepositoriesTest() : tune_(config::default_tune_record()) {
    std::memset(&config_, 0, sizeof config_);
  }
  ~DefaultRepositoriesTest() override { xol_free_config_data(&config_); }

  // The check for two repositories is what makes khorus() and aggregate() valid to call
  // afterwards. A failed ASSERT here returns only from this helper, not from the test that called
  // it.
  void load_defaults() {
    testing::internal::CaptureStdout();
    ASSERT_EQ(xol_load_config_data(&tune_, &config_), 0);
    output_ = testing::internal::GetCapturedStdout();
    ASSERT_EQ(config_.number_reps, 2);
  }

  void write_registry(const std::string& text) { write_file(registry_, text); }

  // This reference, like the one from aggregate(), points into config_.reps and ends with
  // xol_free_config_data; fetch it again after a reload.
  const RepositoryRecord& khorus() const { return config_.reps[0].record; }
  const RepositoryRecord& aggregate() const { return config_.reps[1].record; }
  // The native folder that $TALX_REPOSITORY_PATH stands for in these tests, where the folders
  // behind the stored paths are looked up.
  std::string arcs() const { return data_dir() + "/arcs"; }

  // Must stay declared before registry_env_, whose initializer uses this string; members are built
  // in declaration order.
  std::string registry_ = data_file("registry.txt");
  ScopedEnv registry_env_{"XOL_REGISTRY_FILE", registry_.c_str()};
  ScopedEnv group_{"QUORIM_GROUP_NAME", nullptr};
  ScopedEnv version_{"TALAXIS_VERSION", nullptr};
  ScopedEnv computer_{"COMPUTERNAME", nullptr};
  ScopedEnv root_{"TALX_HISTORIAN_DATA_ROOT", nullptr};
  TuneRecord tune_;
  ConfigData config_;
  std::string output_;
};

// The stored file-set paths end in a backslash, but the folders on disk must not: the walk at the
// end rejects any entry with one in its path. Numbering differs as well, arc3 for the first
// repository and arc003 for the aggregate.
TEST_F(DefaultRepositoriesTest, LogicalNamePairsAndTheirFolders) {
  load_defaults();
  EXPECT_EQ(output_, "");
  EXPECT_STREQ(khorus().name, "KHORUS");
  EXPECT_STREQ(khorus().path, "$TALX_REPOSITORY_PATH/");
  EXPECT_STREQ(khorus().backup_path, "$TALX_REPOSITORY_PATH/backup/");
  ASSERT_EQ(khorus().number_arcs, 3);
  EXPECT_STREQ(config_.reps[0].file_sets[0].path, "$TALX_REPOSITORY_PATH/arc1\\");
  EXPECT_STREQ(config_.reps[0].file_sets[2].path, "$TALX_REPOSITORY_PATH/arc3\\");
  EXPECT_STREQ(aggregate().path, "$TALX_REPOSITORY_PATH/KHORUS_AGGR/");
  EXPECT_STREQ(aggregate().backup_path, "$TALX_REPOSITORY_PATH/KHORUS_AGGR/backup/");
  EXPECT_STREQ(config_.reps[1].file_sets[2].path, "$TALX_REPOSITORY_PATH/KHORUS_AGGR/arc003\\");
  for (const char* folder : {"backup", "arc1", "arc2", "arc3", "KHORUS_AGGR/backup",
                             "KHORUS_AGGR/arc001", "KHORUS_AGGR/arc003"}) {
    EXPECT_TRUE(fs::is_directory(arcs() + "/" + folder)) << folder;
  }
  for (const auto& entry : fs::recursive_directory_iterator(data_dir()))
    EXPECT_EQ(entry.path().string().find('\\'), std::string::npos) << entry.path();
}

TEST_F(DefaultRepositoriesTest, RecordsTakeTheTuningValues) {
  tune_.number_points.value = 321;
  tune_.cache_size.value = 64;
  // A value of 4 leads to five file sets per repository, one more than the setting.
  tune_.free_filesets = {4, 0, 1000};
  load_defaults();
  for (const RepositoryRecord* r : {&khorus(), &aggregate()}) {
    EXPECT_EQ(r->number_points, 321);
    EXPECT_EQ(r->cache_size, 64);
    EXPECT_EQ(r->queue_size, 1000000);
    EXPECT_EQ(r->size, 1048576000);
    EXPECT_EQ(r->threshold, 0.95f);
    EXPECT_EQ(r->timespan, 2592000);
    EXPECT_EQ(r->arc_future, 86400);
    EXPECT_EQ(r->aux_value, 1024);
    EXPECT_EQ(r->free_filesets, 4);
    EXPECT_EQ(r->number_arcs, 5);
    EXPECT_EQ(r->backup_blocks, 0);
  }
  // Of the values checked here, only arc_past differs between the two repositories, so it is
  // tested outside the loop.
  EXPECT_EQ(khorus().arc_past, 86400);
  EXPECT_EQ(aggregate().arc_past, 31536000);
  // Index 4 is the last of the five file sets, so this also shows that the entries added by the
  // larger setting are filled in and their folders made.
  const FileSetRecord& fs4 = config_.reps[0].file_sets[4];
  EXPECT_EQ(fs4.size, -1);
  EXPECT_EQ(fs4.status, 0);
  EXPECT_EQ(fs4.t1.seconds, 0);
  EXPECT_STREQ(fs4.path, "$TALX_REPOSITORY_PATH/arc5\\");
  EXPECT_TRUE(fs::is_directory(arcs() + "/KHORUS_AGGR/arc005"));

  // The saved default file: header from the tuning values, version 45.
  std::string bytes = read_file(data_file("config.dat"));
  // Each repository takes 584 + 5 * 288 = 2024 bytes, so the file has 20 + 2 * 2024 = 4068.
  EXPECT_EQ(bytes.size(), 20u + 2 * (584 + 5 * 288));
  EXPECT_EQ(bytes.substr(0, 20), word(2) + word(0) + word(1000) + word(262144) + word(45));
  EXPECT_EQ(bytes.substr(20, 584), bytes_of(khorus()));
}

// The share path joins the computer name and the group number: HOST1 and 7 give
// \\HOST1\TALXg7His\. The OTHER section comes first with a GroupID of 3, so taking the first
// number found, instead of the one under the group's own key, would fail.
TEST_F(DefaultRepositoriesTest, GroupShareFromTheRegistry) {
  ScopedEnv group("QUORIM_GROUP_NAME", "HIST");
  ScopedEnv version("TALAXIS_VERSION", "5.0");
  ScopedEnv computer("COMPUTERNAME", "HOST1");
  write_registry(
      "# historian settings\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\OTHER]\n"
      "\"GroupID\"=\"3\"\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]\n"
      "\"GroupID\"=\"7\"\n");
  load_defaults();
  EXPECT_EQ(output_, "");
  EXPECT_STREQ(khorus().path, "\\\\HOST1\\TALXg7His\\");
  EXPECT_STREQ(khorus().backup_path, "\\\\HOST1\\TALXg7His\\backup\\");
  EXPECT_STREQ(config_.reps[0].file_sets[0].path, "\\\\HOST1\\TALXg7His\\arc1\\");
  // The aggregate repository never uses the share.
  EXPECT_STREQ(aggregate().path, "$TALX_REPOSITORY_PATH/KHORUS_AGGR/");
  // Without a share root nothing is made for the share.
  EXPECT_FALSE(fs::exists("/HOST1"));
  // The first repository lives on the share, so its backup folder must not appear under the
  // logical name's folder either.
  EXPECT_FALSE(fs::exists(arcs() + "/backup"));
}

TEST_F(DefaultRepositoriesTest, GroupShareFoldersGoBelowTheShareRoot) {
  ScopedEnv group("QUORIM_GROUP_NAME", "HIST");
  ScopedEnv version("TALAXIS_VERSION", "5.0");
  ScopedEnv computer("COMPUTERNAME", "HOST1");
  std::string shares = data_dir() + "/shares";
  ScopedEnv share_root("XOL_SHARE_ROOT", shares.c_str());
  write_registry(
      "[hkey_local_machine\\software\\corvane\\talaxis\\5.0\\hist]\n\"groupid\"=\"12\"\n");
  // The share is not mounted: nothing is made in its place, and the log
  // says so.
  load_defaults();
  // The share path is stored even though the share is not mounted; only the making of folders
  // depends on the mount.
  EXPECT_STREQ(khorus().path, "\\\\HOST1\\TALXg12His\\");
  EXPECT_FALSE(fs::exists(shares + "/HOST1"));
  EXPECT_NE(read_file(data_dir() + "/message.log")
                .find("group share \\\\HOST1\\TALXg12His\\ is not mounted"),
            std::string::npos);
  // Mounted, the folders are made below it.
  fs::create_directories(shares + "/HOST1/TALXg12His");
  // Both steps are needed before the second load: the free releases the first result, and without
  // the removal the saved config.dat would be read instead of the defaults being built.
  xol_free_config_data(&config_);
  fs::remove(data_dir() + "/config.dat");
  load_defaults();
  EXPECT_TRUE(fs::is_directory(shares + "/HOST1/TALXg12His/backup"));
  EXPECT_TRUE(fs::is_directory(shares + "/HOST1/TALXg12His/arc3"));
}

// Each failure must leave the first repository at the logical name. The printed text is compared
// in full, and a GroupID that is not a number falls back without printing anything.
TEST_F(DefaultRepositoriesTest, RegistryFailuresFallBackToTheLogicalName) {
  ScopedEnv group("QUORIM_GROUP_NAME", "HIST");
  ScopedEnv version("TALAXIS_VERSION", "5.0");
  ScopedEnv computer("COMPUTERNAME", "HOST1");
  const struct {
    const char* name;
    const char* registry;  // nullptr: no registry file at all
    const char* output;
  } cases[] = {
      {"no registry file", nullptr,
       "Error opening base key: Software\\Corvane\\Talaxis\\5.0\\HIST.\nError code = 2.\n"},
      {"key missing",
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\4.0\\HIST]\n\"GroupID\"=\"7\"\n",
       "Error opening base key: Software\\Corvane\\Talaxis\\5.0\\HIST.\nError code = 2.\n"},
      {"value missing",
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]\n\"Other\"=\"7\"\n",
       "Error in ReqQueryValueEx, error code=2\n"},
      {"value without a number",
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]\n\"GroupID\"=\"x\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the registry file first keeps one case's text from reaching the next and gives the
    // null case a missing file. Removing a file that is not there is no error for fs::remove.
    fs::remove(registry_);
    fs::remove(data_file("config.dat"));
    if (c.registry) write_registry(c.registry);
    xol_free_config_data(&config_);
    load_defaults();
    EXPECT_EQ(output_, c.output);
    EXPECT_STREQ(khorus().path, "$TALX_REPOSITORY_PATH/");
  }
}

// The registry holds a usable GroupID throughout, so the fallback can only come from the one
// setting each case leaves out. The empty output shows that this is not reported as a registry
// error.
TEST_F(DefaultRepositoriesTest, GroupShareNeedsNameVersionAndComputer) {
  write_registry(
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]\n\"GroupID\"=\"7\"\n");
  const struct {
    const char *group, *version, *computer;
  } cases[] = {{nullptr, "5.0", "HOST1"}, {"HIST", nullptr, "HOST1"}, {"HIST", "5.0", nullptr}};
  for (const auto& c : cases) {
    ScopedEnv group("QUORIM_GROUP_NAME", c.group);
    ScopedEnv version("TALAXIS_VERSION", c.version);
    ScopedEnv computer("COMPUTERNAME", c.computer);
    fs::remove(data_file("config.dat"));
    xol_free_config_data(&config_);
    load_defaults();
    EXPECT_EQ(output_, "");
    EXPECT_STREQ(khorus().path, "$TALX_REPOSITORY_PATH/");
  }
}

// With a shared disk, the first repository goes to "arcs" below the data root and the aggregate
// directly below the root. The stored text joins the native root with backslashes, while the
// folders are made with ordinary separators, as in root/arcs/backup.
TEST_F(DefaultRepositoriesTest, SharedDiskUsesTheDataRoot) {
  ScopedEnv disk("XOL_SHARED_DISK", "/cluster");
  std::string root = data_dir() + "/root";
  ScopedEnv data_root("TALX_HISTORIAN_DATA_ROOT", root.c_str());
  load_defaults();
  EXPECT_EQ(std::string(khorus().path), root + "\\arcs\\");
  EXPECT_EQ(std::string(khorus().backup_path), root + "\\arcs\\backup\\");
  EXPECT_EQ(std::string(aggregate().path), root + "\\KHORUS_AGGR\\");
  EXPECT_EQ(std::string(config_.reps[1].file_sets[0].path), root + "\\KHORUS_AGGR\\arc001\\");
  for (const char* folder :
       {"arcs/backup", "arcs/arc3", "KHORUS_AGGR/backup", "KHORUS_AGGR/arc003"})
    EXPECT_TRUE(fs::is_directory(root + "/" + folder)) << folder;
}

// A drive-letter root is kept as text in the records, but it must not turn into a folder named
// "D:" in the working directory.
TEST_F(DefaultRepositoriesTest, WindowsDataRootIsStoredButMakesNoFolder) {
  ScopedEnv disk("XOL_SHARED_DISK", "/cluster");
  ScopedEnv data_root("TALX_HISTORIAN_DATA_ROOT", "D:\\Data");
  load_defaults();
  EXPECT_STREQ(khorus().path, "D:\\Data\\arcs\\");
  EXPECT_STREQ(aggregate().path, "D:\\Data\\KHORUS_AGGR\\");
  EXPECT_STREQ(config_.reps[1].file_sets[2].path, "D:\\Data\\KHORUS_AGGR\\arc003\\");
  EXPECT_FALSE(fs::exists("D:"));
}

// Without a data root, the first path keeps only its fixed part, "\arcs\", while the aggregate
// returns to the logical name and still gets its folders there.
TEST_F(DefaultRepositoriesTest, SharedDiskWithoutDataRootMakesNothingAtTheRoot) {
  ScopedEnv disk("XOL_SHARED_DISK", "/cluster");
  load_defaults();
  EXPECT_STREQ(khorus().path, "\\arcs\\");
  EXPECT_STREQ(aggregate().path, "$TALX_REPOSITORY_PATH/KHORUS_AGGR/");
  EXPECT_TRUE(fs::is_directory(arcs() + "/KHORUS_AGGR/arc001"));
}

}  // namespace
}  // namespace xol::test
