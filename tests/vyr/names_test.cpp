/*
 * Pins down two path conversions: vyr_get_logical replaces a leading $NAME with a folder, and
 * vyr_win_convert_path turns backslashes into slashes and maps group shares. The tests set the
 * environment through ScopedEnv and compare the returned text, also for null, empty and overlong
 * paths.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "vyr.h"

namespace xol::test {
namespace {

std::string convert(const char* path) {
  // Room for 255 characters and the closing NUL, the length at which the 400-character path below
  // is cut.
  char out[256];
  return vyr_win_convert_path(path, out);
}

TEST(LogicalNameTest, ExpansionFromTheEnvironmentAndDefaults) {
  ScopedEnv dat("TALX_REPOSITORY_DAT", nullptr);
  ScopedEnv path("TALX_REPOSITORY_PATH", "/data/arcs/");
  ScopedEnv xol("xol", "/opt/xol");
  ScopedEnv mine("MY_FOLDER", "/srv/mine");
  ScopedEnv unknown("NOT_DEFINED_ANYWHERE", nullptr);
  // Only a $ at the start begins a name. The value's closing slash is not doubled: /data/arcs/
  // followed by /KHORUS_AGGR gives /data/arcs/KHORUS_AGGR. An undefined name stays in the text,
  // while TALX_REPOSITORY_DAT has a default folder.
  const struct {
    const char* path;
    const char* expanded;
  } cases[] = {
      {"$TALX_REPOSITORY_DAT/config.dat", "/var/lib/xolsys/config.dat"},
      {"$TALX_REPOSITORY_PATH/", "/data/arcs/"},
      {"$TALX_REPOSITORY_PATH/KHORUS_AGGR/arc001\\", "/data/arcs/KHORUS_AGGR/arc001\\"},
      {"$xol/text/", "/opt/xol/text/"},
      {"$xol\\text\\", "/opt/xol\\text\\"},
      {"$MY_FOLDER", "/srv/mine"},
      {"$NOT_DEFINED_ANYWHERE/x", "$NOT_DEFINED_ANYWHERE/x"},
      {"/plain/path", "/plain/path"},
      {"relative$xol/", "relative$xol/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(vyr_get_logical(c.path), c.expanded);
  }
  EXPECT_STREQ(vyr_get_logical(nullptr), "");
  EXPECT_STREQ(vyr_getenv("MY_FOLDER"), "/srv/mine");
  EXPECT_EQ(vyr_getenv("NOT_DEFINED_ANYWHERE"), nullptr);
}

TEST(LogicalNameTest, AnEmptyValueCountsAsUnset) {
  ScopedEnv path("TALX_REPOSITORY_PATH", "");
  ScopedEnv mine("MY_FOLDER", "");
  // A name with a default falls back to it; the other stays in the text unexpanded.
  EXPECT_STREQ(vyr_get_logical("$TALX_REPOSITORY_PATH\\arc1\\"), "/var/lib/xolsys/arcs\\arc1\\");
  EXPECT_STREQ(vyr_get_logical("$MY_FOLDER/x"), "$MY_FOLDER/x");
}

TEST(LogicalNameTest, LongExpansionIsCutAt255Characters) {
  std::string folder = "/" + std::string(200, 'f');
  ScopedEnv dat("TALX_REPOSITORY_DAT", folder.c_str());
  std::string path = "$TALX_REPOSITORY_DAT/" + std::string(100, 'n');
  std::string expanded = vyr_get_logical(path.c_str());
  // The folder has 201 characters and the slash makes 202, so 53 of the 100 n's remain.
  EXPECT_EQ(expanded.size(), 255u);
  EXPECT_EQ(expanded, (folder + "/" + std::string(100, 'n')).substr(0, 255));
}

TEST(NativePathTest, SeparatorsAndGroupShares) {
  ScopedEnv no_root("XOL_SHARE_ROOT", nullptr);
  EXPECT_EQ(convert("D:\\h\\arc1\\"), "D:/h/arc1/");
  EXPECT_EQ(convert("/data/arcs/arc1\\"), "/data/arcs/arc1/");
  EXPECT_EQ(convert("\\\\HOST1\\TALXg7His\\backup\\"), "//HOST1/TALXg7His/backup/");
  EXPECT_EQ(convert(""), "");
  EXPECT_EQ(convert(nullptr), "");
  {
    ScopedEnv root("XOL_SHARE_ROOT", "/mnt/shares/");
    // The root takes the place of the leading double backslash, and its own closing slash is not
    // doubled.
    EXPECT_EQ(convert("\\\\HOST1\\TALXg7His\\backup\\"), "/mnt/shares/HOST1/TALXg7His/backup/");
    EXPECT_EQ(convert("\\single\\"), "/single/");  // only a double backslash names a share
  }
  {
    ScopedEnv root("XOL_SHARE_ROOT", "");
    EXPECT_EQ(convert("\\\\HOST1\\s\\"), "//HOST1/s/");
  }
  std::string long_path(400, '\\');
  EXPECT_EQ(convert(long_path.c_str()), std::string(255, '/'));
}

}  // namespace
}  // namespace xol::test
