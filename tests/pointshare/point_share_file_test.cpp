// Saving the point share to its file and loading it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/test_support.h"
#include "vyr.h"
#include "xolsys.h"

namespace {

class PointShareFile : public xol::test::HistorianTest {
 protected:
  ~PointShareFile() override {
    xol::platform::set_write_fault_hook(nullptr);
    if (view_ != nullptr) xol_close_point_share(1, &view_);
  }
  void create(int32_t sets, int32_t entries) {
    ASSERT_EQ(xol_create_point_share(1, sets, entries, &view_), 0);
  }
  std::string bytes() const {
    return std::string(static_cast<const char*>(view_),
                       static_cast<const PointShareHeader*>(view_)->segment_size);
  }
  PointShareHeader& header() { return *static_cast<PointShareHeader*>(view_); }
  std::string file() const { return data_file("XOLPOINTSHARE.dat"); }
  void* view_ = nullptr;
};

TEST_F(PointShareFile, SaveThenLoadRestoresEveryByte) {
  create(2, 3);
  int32_t entry;
  ASSERT_EQ(xol_add_to_working_list_nolock(view_, 1, 1, 2, 3, 4, 5, 6, 7, 2, &entry), 0);
  ASSERT_EQ(xol_put_changed_flag_pointshare_nolock(view_, 5), 0);
  header().reserved[2] = 99;
  const Timestamp t{1234567, 890};
  ASSERT_EQ(xol_save_point_share_nolock(t, view_), 0);
  EXPECT_EQ(header().time_stamp.seconds, t.seconds);
  EXPECT_EQ(header().time_stamp.microseconds, t.microseconds);
  std::string saved = bytes();
  EXPECT_EQ(xol::test::read_file(file()), saved);
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "not writable by other accounts";
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  // Change every kind of word, then load.
  ASSERT_EQ(xol_remove_from_working_list_nolock(view_, 1, 0), 0);
  ASSERT_EQ(xol_add_to_working_list_nolock(view_, 0, 9, 9, 9, 9, 9, 9, 9, 4, &entry), 0);
  header().format = 1;
  header().changed_flag = 0;
  header().reserved[2] = 0;
  header().time_stamp = Timestamp{1, 1};
  ASSERT_NE(bytes(), saved);
  void* before = view_;
  ASSERT_EQ(xol_load_point_share_nolock(&view_), 0);
  EXPECT_EQ(view_, before);
  EXPECT_EQ(bytes(), saved);
}

// Files that do not fit the segment: refused with -2543 and no byte changed.
TEST_F(PointShareFile, MismatchedOrShortFilesLeaveTheSegmentUntouched) {
  create(2, 3);
  ASSERT_EQ(xol_save_point_share_nolock(Timestamp{5, 0}, view_), 0);
  const std::string good = xol::test::read_file(file());
  auto with_word = [&](int word, int32_t value) {
    std::string image = good;
    std::memcpy(&image[std::size_t{4} * word], &value, 4);
    return image;
  };
  // A share of 1 set and 3 entries, saved the same way.
  std::vector<int32_t> other_counts(51, 0);
  other_counts[0] = 52 + 32 + 120;
  other_counts[4] = 1;
  other_counts[5] = 3;
  struct Case {
    const char* what;
    std::string image;
  } cases[] = {
      {"other set count", std::string(reinterpret_cast<const char*>(other_counts.data()), 204)},
      {"other entry count", with_word(5, 4)},
      {"other segment size", with_word(0, 240)},
      {"short header", good.substr(0, 51)},
      {"short image", good.substr(0, 235)},
      {"empty file", ""},
  };
  int32_t entry;
  ASSERT_EQ(xol_add_to_working_list_nolock(view_, 0, 3, 0, 0, 0, 0, 0, 0, 1, &entry), 0);
  const std::string segment = bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xol::test::write_file(file(), c.image);
    EXPECT_EQ(xol_load_point_share_nolock(&view_), -2543);
    EXPECT_EQ(bytes(), segment);
  }
}

// Both headers name counts that the segment's bytes cannot hold: the load
// refuses instead of copying past the end of the segment.
TEST_F(PointShareFile, CountsThatDoNotFitTheSegmentAreRefused) {
  create(1, 2);
  const int32_t huge[3] = {52 + 32 + 40 * 1000, 1, 1000};
  header().segment_size = huge[0];
  header().entry_count = huge[2];
  std::string segment(static_cast<const char*>(view_), 124);
  std::string image = segment;
  image.resize(huge[0], '\0');
  xol::test::write_file(file(), image);
  EXPECT_EQ(xol_load_point_share_nolock(&view_), -2543);
  EXPECT_EQ(std::string(static_cast<const char*>(view_), 124), segment);
  // Nor does a save write past the segment's end.
  EXPECT_EQ(xol_save_point_share_nolock(Timestamp{1, 0}, view_), -2503);
  header().segment_size = 124;
  header().entry_count = 2;
}

TEST_F(PointShareFile, FileFailures) {
  create(1, 2);
  EXPECT_EQ(xol_load_point_share_nolock(&view_), -2542) << "no file yet";
  void* null_view = nullptr;
  EXPECT_EQ(xol_load_point_share_nolock(&null_view), -2503);

  // A write that falls short fails the save; the time stamp stays changed.
  xol::platform::set_write_fault_hook([](int, std::size_t, std::int64_t) -> long { return 60; });
  EXPECT_EQ(xol_save_point_share_nolock(Timestamp{77, 1}, view_), -2541);
  xol::platform::set_write_fault_hook(nullptr);
  EXPECT_EQ(header().time_stamp.seconds, 77);

  // A data folder that does not exist cannot take the file.
  xol::test::ScopedEnv missing("TALX_REPOSITORY_DAT", (data_dir() + "/gone").c_str());
  EXPECT_EQ(xol_save_point_share_nolock(Timestamp{78, 1}, view_), -2541);
  EXPECT_EQ(header().time_stamp.seconds, 78);
  EXPECT_EQ(xol_load_point_share_nolock(&view_), -2542);
}

}  // namespace
