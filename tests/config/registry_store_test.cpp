/*
 * Checks registry lookups that are answered from a text file named by XOL_REGISTRY_FILE. Tests
 * write sections with quoted values, or leave the file out, and then open a key, query a value and
 * close the key. query() runs that sequence and turns failures into text, so one table column can
 * hold both values and errors. The buffer test calls the functions directly because it needs the
 * reported sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace xol::test {
namespace {

using platform::kRegistryNotFound;
using platform::kRegistrySuccess;

class RegistryStoreTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { write_file(file_, text); }

  // The value's text, or "<status N>" when the lookup fails.
  std::string query(const char* key_name, const char* value_name) {
    platform::RegistryKey* key = nullptr;
    long status = platform::registry_open_key(key_name, &key);
    // The two failure forms stay apart: "<open 2>" means the key was not found, "<query 2>" that
    // the key exists but the value does not.
    if (status != kRegistrySuccess) return "<open " + std::to_string(status) + ">";
    char data[255];
    // Goes in as the buffer's capacity and comes back as the length of the value.
    std::uint32_t size = sizeof data;
    status = platform::registry_query_value(key, value_name, data, &size);
    // Closed before the status is looked at, so a failed query does not leak the key.
    platform::registry_close_key(key);
    if (status != kRegistrySuccess) return "<query " + std::to_string(status) + ">";
    // The size includes the terminating null: "7" gives 2 and an empty value gives 1.
    EXPECT_EQ(size, std::string(data).size() + 1);
    return data;
  }

  // Order matters: file_ is built from dir_, and env_ from file_.
  TempDir dir_;
  std::string file_ = dir_.file("registry.txt");
  ScopedEnv env_{"XOL_REGISTRY_FILE", file_.c_str()};
};

// The HIST section occurs twice and "Late" is found in the second, so repeated sections act as one
// key. File sections carry the HKEY_LOCAL_MACHINE prefix while lookups omit it. A parent such as
// 5.0 cannot be opened just because a section exists below it, and malformed lines do not stop the
// lines after them from being read.
TEST_F(RegistryStoreTest, KeysAndValuesOfTheTextFile) {
  write(
      "# historian registry\n"
      "; also a comment\n"
      "  [HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]  \n"
      "\"GroupID\"=\"7\"\n"
      "  \"Path\" = \"C:\\\\Program Files\\\\X \\\"quoted\\\"\"  \n"
      "\"Empty\"=\"\"\n"
      "broken line\n"
      "\"NoValue\"=\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
      "\"GroupID\"=\"9\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]\n"
      "\"Late\"=\"later section\"\n");
  const char* hist = "Software\\Corvane\\Talaxis\\5.0\\HIST";
  const struct {
    const char* key;
    const char* value;
    std::string expected;
  } cases[] = {
      {hist, "GroupID", "7"},
      {"software\\corvane\\talaxis\\5.0\\hist", "groupid", "7"},  // names ignore case
      {"Software\\Corvane\\Talaxis\\5.0\\HIST\\", "GroupID", "7"},
      {hist, "Path", "C:\\Program Files\\X \"quoted\""},
      {hist, "Empty", ""},
      {hist, "Late", "later section"},
      {hist, "NoValue", "<query 2>"},
      {hist, "Missing", "<query 2>"},
      {"Software\\Other", "GroupID", "9"},
      {"Software\\Corvane\\Talaxis\\5.0", "GroupID", "<open 2>"},
      {"Software\\Corvane\\Talaxis\\5.0\\HIST\\Sub", "GroupID", "<open 2>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(query(c.key, c.value), c.expected);
  }
}

TEST_F(RegistryStoreTest, MissingStoreHasNoKeys) {
  EXPECT_EQ(query("Software\\Other", "GroupID"), "<open 2>");  // file absent
  ScopedEnv unset("XOL_REGISTRY_FILE", nullptr);
  EXPECT_EQ(query("Software\\Other", "GroupID"), "<open 2>");
  // Starts as a non-null pointer so that the check below proves a failed open resets it.
  platform::RegistryKey* key = reinterpret_cast<platform::RegistryKey*>(1);
  EXPECT_NE(platform::registry_open_key(nullptr, &key), kRegistrySuccess);
  EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryStoreTest, SmallBufferReportsTheSizeNeeded) {
  write("[HKEY_LOCAL_MACHINE\\Software\\K]\n\"V\"=\"123456\"\n");
  platform::RegistryKey* key = nullptr;
  ASSERT_EQ(platform::registry_open_key("Software\\K", &key), kRegistrySuccess);
  // "123456" needs 7 bytes with its null, so 4 are too few: the call reports 7 and copies no part
  // of the value.
  char data[4] = "abc";
  std::uint32_t size = sizeof data;
  EXPECT_EQ(platform::registry_query_value(key, "V", data, &size), 234);  // more data
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(data, "abc");  // untouched
  size = 0;
  // Null data asks for the size only, so a capacity of 0 is no error here.
  EXPECT_EQ(platform::registry_query_value(key, "V", nullptr, &size), kRegistrySuccess);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(platform::registry_query_value(key, "Nope", nullptr, &size), kRegistryNotFound);
  platform::registry_close_key(key);
}

}  // namespace
}  // namespace xol::test
