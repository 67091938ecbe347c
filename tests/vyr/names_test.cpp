/*
 * Checks two path conversions: vyr_get_logical, which expands a leading $NAME from the environment
 * or a built-in default, and vyr_win_convert_path, which turns backslashes into slashes and can
 * put a share root before a double-backslash path. ScopedEnv sets or clears the variables a test
 * depends on before the conversions run. A path that is refused comes back as empty text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/test_support.h"
#include "vyr.h"

namespace xol::test {
namespace {

// Returning std::string copies the text before the local buffer goes away. Its 256 bytes hold the
// longest accepted path, 255 characters, and the terminator.
std::string convert(const char* path) {
  char out[256];
  return vyr_win_convert_path(path, out);
}

TEST(LogicalNameTest, ExpansionFromTheEnvironmentAndDefaults) {
  ScopedEnv dat("TALX_REPOSITORY_DAT", nullptr);
  // The value ends in a slash and the paths below go on with one, yet the expected results hold a
  // single slash at the joint.
  ScopedEnv path("TALX_REPOSITORY_PATH", "/data/arcs/");
  ScopedEnv xol("xol", "/opt/xol");
  ScopedEnv mine("MY_FOLDER", "/srv/mine");
  ScopedEnv unknown("NOT_DEFINED_ANYWHERE", nullptr);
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
  // A name with a built-in default falls back to it, while one without a default leaves the whole
  // text unexpanded.
  EXPECT_STREQ(vyr_get_logical("$TALX_REPOSITORY_PATH\\arc1\\"), "/var/lib/xolsys/arcs\\arc1\\");
  EXPECT_STREQ(vyr_get_logical("$MY_FOLDER/x"), "$MY_FOLDER/x");
}

// An expansion or native form longer than 255 characters is refused (the
// empty text, ENAMETOOLONG): its first 255 characters name another file.
TEST(LogicalNameTest, LongPathsAreRefusedNeverCut) {
  const std::string folder = "/" + std::string(200, 'f');
  ScopedEnv dat("TALX_REPOSITORY_DAT", folder.c_str());
  for (std::size_t tail : {54u, 55u, 100u}) {
    SCOPED_TRACE(tail);
    const std::string path = "$TALX_REPOSITORY_DAT/" + std::string(tail, 'n');
    const std::string full = folder + "/" + std::string(tail, 'n');
    const bool fits = full.size() <= 255;
    // Cleared first, so that ENAMETOOLONG can come only from the conversion that follows.
    errno = 0;
    EXPECT_EQ(std::string(vyr_get_logical(path.c_str())), fits ? full : "");
    if (!fits) {
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
    errno = 0;
    EXPECT_EQ(convert(full.c_str()), fits ? full : "");
    if (!fits) {
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
  }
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
    EXPECT_EQ(convert("\\\\HOST1\\TALXg7His\\backup\\"), "/mnt/shares/HOST1/TALXg7His/backup/");
    EXPECT_EQ(convert("\\single\\"), "/single/");  // only a double backslash names a share
  }
  {
    ScopedEnv root("XOL_SHARE_ROOT", "");
    EXPECT_EQ(convert("\\\\HOST1\\s\\"), "//HOST1/s/");
  }
  {
    // A share root in front can make a path that fits too long.
    ScopedEnv root("XOL_SHARE_ROOT", ("/" + std::string(240, 'm')).c_str());
    // The root has 241 characters and "/HOST1/TALXg7His/" adds 17, which makes 258 and passes the
    // limit of 255; without the root the path has 18 and fits.
    EXPECT_EQ(convert("\\\\HOST1\\TALXg7His\\"), "");
  }
}

}  // namespace
}  // namespace xol::test
