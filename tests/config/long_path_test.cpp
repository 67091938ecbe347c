// Paths longer than 255 characters are refused with ENAMETOOLONG where they
// are built, never cut: a cut path names another file (config.dat cut to
// "config.da", a data folder cut to a file beside it).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "config/tune_file.h"
#include "tests/support/test_support.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::test {
namespace {

namespace fs = std::filesystem;

// Around the limit: the data folder's own files fit or not one by one
// (tune.dat, config.dat, message.log, XOLPOINTSHARE.dat), then nothing fits.
constexpr std::size_t kLengths[] = {236, 240, 246, 250, 253, 256, 300};

// A folder of exactly `length` characters below `base`, made with its parents.
std::string folder_of_length(const std::string& base, std::size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const std::size_t room = length - path.size() - 1;  // after the next '/'
    // Leave at least two characters for the last component.
    const std::size_t step = room > 200 ? (room - 200 < 2 ? room - 2 : 200) : room;
    path += "/" + std::string(step, 'd');
  }
  fs::create_directories(path);
  EXPECT_EQ(path.size(), length);
  return path;
}

bool fits(const std::string& path) { return path.size() <= 255; }

class LongPathTest : public HistorianTest {
 protected:
  LongPathTest() : tune_(config::default_tune_record()) {
    std::memset(&config_, 0, sizeof config_);
  }
  ~LongPathTest() override { xol_free_config_data(&config_); }

  // Loads config.dat, or the default configuration when there is none.
  StatusCode load_config(bool fresh = true) {
    if (fresh) fs::remove(data_file("config.dat"));
    xol_free_config_data(&config_);
    std::memset(&config_, 0, sizeof config_);
    testing::internal::CaptureStdout();
    const StatusCode status = xol_load_config_data(&tune_, &config_);
    testing::internal::GetCapturedStdout();
    return status;
  }

  ScopedEnv group_{"QUORIM_GROUP_NAME", nullptr};
  ScopedEnv root_{"TALX_HISTORIAN_DATA_ROOT", nullptr};
  TuneRecord tune_;
  ConfigData config_;
};

// Each file the library keeps in the data folder, with a data folder near
// the limit: written under its full name when that fits, else refused with
// ENAMETOOLONG, and no file of another name anywhere.
TEST_F(LongPathTest, DataFolderFilesAreWrittenWholeOrRefused) {
  void* share = nullptr;
  ASSERT_EQ(xol_create_point_share(1, 1, 4, &share), 0);
  struct Builder {
    const char* file;
    std::function<bool()> build;  // true: built and used
    bool sets_errno;
  };
  const Builder builders[] = {
      {"tune.dat", [&] { return xol_save_tune_data(&tune_) == 0; }, true},
      {"config.dat", [&] { return load_config(false) == 0; }, true},  // the defaults, saved
      {"config.dat", [&] { return xol_save_config_data(&config_) == 0; }, true},
      {"message.log",
       [] {
         xol_print_message("long_path_test", 1, "a line");
         return true;
       },
       false},
      {"XOLPOINTSHARE.dat",
       [&] {
         return xol_save_point_share_nolock(Timestamp{1, 0}, share) == 0;
       },
       true},
      {"XOLPOINTSHARE.dat", [&] { return xol_load_point_share_nolock(&share) == 0; }, true},
  };
  for (std::size_t length : kLengths) {
    SCOPED_TRACE("data folder of " + std::to_string(length) + " characters");
    const std::string top = data_file("L" + std::to_string(length));
    const std::string folder = folder_of_length(top, length);
    ScopedEnv dat("TALX_REPOSITORY_DAT", folder.c_str());
    std::set<std::string> expected;
    for (const Builder& builder : builders) {
      SCOPED_TRACE(builder.file);
      const std::string path = folder + "/" + builder.file;
      errno = 0;
      const bool built = builder.build();
      if (fits(path)) {
        EXPECT_TRUE(built);
        expected.insert(path);
      } else {
        EXPECT_FALSE(built && builder.sets_errno);
        if (builder.sets_errno) {
          EXPECT_EQ(errno, ENAMETOOLONG);
        }
      }
      // The runtime's own expansion says the same.
      const std::string logical = "$TALX_REPOSITORY_DAT/" + std::string(builder.file);
      EXPECT_EQ(std::string(vyr_get_logical(logical.c_str())), fits(path) ? path : "");
    }
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top))
      if (!entry.is_directory()) found.insert(entry.path().string());
    EXPECT_EQ(found, expected);
  }
  xol_close_point_share(1, &share);
}

// The stored paths of the default repositories, built from a data root, and
// the folders made from the logical-name pair: a stored text that does not
// fit its 256-byte field fails the load; a folder whose native path does not
// fit is not made (nor one of its first 255 characters).
TEST_F(LongPathTest, RepositoryAndArchivePathsAreRefused) {
  for (std::size_t length : kLengths) {
    SCOPED_TRACE("folder of " + std::to_string(length) + " characters");
    const std::string top = data_file("R" + std::to_string(length));
    const std::string root = folder_of_length(top + "/root", length);
    {
      // KHORUS_AGGR is stored under the root: "<root>\KHORUS_AGGR\backup\"
      // and "<root>\KHORUS_AGGR\arc001\" are the longest, 20 characters more.
      ScopedEnv data_root("TALX_HISTORIAN_DATA_ROOT", root.c_str());
      errno = 0;
      const StatusCode status = load_config();
      if (length + 20 <= 255) {
        ASSERT_EQ(status, 0);
        EXPECT_EQ(std::string(config_.reps[1].record.backup_path),
                  root + "\\KHORUS_AGGR\\backup\\");
        EXPECT_EQ(std::string(config_.reps[1].file_sets[0].path), root + "\\KHORUS_AGGR\\arc001\\");
      } else {
        EXPECT_EQ(status, -1072);
        EXPECT_EQ(errno, ENAMETOOLONG);
      }
    }
    const std::string arcs = folder_of_length(top + "/arcs", length);
    ScopedEnv repository_path("TALX_REPOSITORY_PATH", arcs.c_str());
    ASSERT_EQ(load_config(), 0);  // stored as "$TALX_REPOSITORY_PATH/..."
    const std::set<std::string> names = {"arc1",        "arc2",   "arc3",   "backup",
                                         "KHORUS_AGGR", "arc001", "arc002", "arc003"};
    for (const std::string& folder :
         {arcs + "/arc1/", arcs + "/backup/", arcs + "/KHORUS_AGGR/arc003/"})
      EXPECT_EQ(fs::is_directory(folder), fits(folder)) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(arcs)) {
      const std::string path = entry.path().string() + "/";
      EXPECT_TRUE(entry.is_directory() && names.count(entry.path().filename().string()) == 1 &&
                  fits(path))
          << path;
    }
  }
}

}  // namespace
}  // namespace xol::test
