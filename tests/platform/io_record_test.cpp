// The record hook and the crash states built from it: what a sync made
// durable is in every state, what came after it is in some states and not
// in others (a page torn in some), a name is kept for good only once its
// folder was synced.  A harness that offered only the latest bytes would let
// every change pass a power-loss test.
#include "platform/io_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_io.h"
#include "platform/side_file.h"
#include "tests/support/power_loss.h"
#include "tests/support/test_support.h"

namespace xol::test {
namespace {

std::string page_of(char c) { return std::string(kPageSize, c); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(IoRecordTest, CrashStatesKeepWhatWasSyncedAndOfferWhatCameAfter) {
  TempDir dir;
  write_file(dir.file("keys"), page_of('a') + page_of('a'));
  write_file(dir.file("side"), page_of('m'));
  PowerLossRecording recording(dir.path());

  const int fd = platform::file_open(dir.file("keys").c_str(), O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::file_pwrite(fd, page_of('b').data(), kPageSize, 0), kPageSize);
  ASSERT_EQ(platform::file_sync_data(fd), 0);
  const int after_sync = recording.position();
  ASSERT_EQ(platform::file_pwrite(fd, page_of('c').data(), kPageSize, 0), kPageSize);
  ASSERT_EQ(platform::file_pwrite(fd, page_of('d').data(), kPageSize, kPageSize), kPageSize);
  // Bytes stored through a mapping reach the file without a write call.
  const int side = platform::file_open(dir.file("side").c_str(), O_RDWR | O_CLOEXEC, 0);
  char* map = static_cast<char*>(platform::map_shared(side, kPageSize, true));
  ASSERT_NE(map, nullptr);
  map[0] = 'n';
  ASSERT_EQ(platform::sync_mapping(map, kPageSize), 0);
  map[1] = 'o';
  platform::unmap(map, kPageSize);
  // A new name, durable only with its folder's sync; a second one after it.
  const int made =
      platform::file_open(dir.file("made").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::fsync(folder), 0);
  platform::record_folder_sync(folder);
  const int late =
      platform::file_open(dir.file("late").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(late, 0);
  for (int d : {fd, side, made, late, folder}) ::close(d);
  recording.stop();
  EXPECT_EQ(recording.syncs(), 2);
  EXPECT_EQ(recording.folder_syncs(), 1);

  int first_old = 0, first_new = 0, first_torn = 0, second_new = 0, side_late = 0, late_kept = 0;
  for (int n = 0; n < 400; ++n) {
    Random random(static_cast<std::uint64_t>(n));
    const CrashState state =
        recording.write_crash_state(recording.events(), 0, NameModel::kFolderSync, random, "keys");
    const std::string keys = read_file(dir.file("keys"));
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(2 * kPageSize)) << state.describe();
    // Page 0 was synced as 'b': never 'a' again; 'c' came after the sync.
    const std::string first = keys.substr(0, kPageSize);
    if (first == page_of('b')) {
      ++first_old;
    } else if (first == page_of('c')) {
      ++first_new;
    } else {
      for (std::int64_t s = 0; s < kPageSize; s += kSectorSize)
        ASSERT_TRUE(first.substr(s, kSectorSize) == std::string(kSectorSize, 'b') ||
                    first.substr(s, kSectorSize) == std::string(kSectorSize, 'c'))
            << state.describe();
      ++first_torn;
    }
    second_new += keys.substr(kPageSize) == page_of('d');
    // The mapping's bytes as of its sync are durable, the later store not.
    const std::string side_bytes = read_file(dir.file("side"));
    ASSERT_EQ(side_bytes[0], 'n') << state.describe();
    side_late += side_bytes[1] == 'o';
    EXPECT_TRUE(exists(dir.file("made"))) << state.describe();
    late_kept += exists(dir.file("late"));
  }
  EXPECT_GT(first_old, 0);
  EXPECT_GT(first_new, 0);
  EXPECT_GT(first_torn, 0);
  EXPECT_GT(second_new, 0);
  EXPECT_LT(second_new, 400);
  EXPECT_GT(side_late, 0);
  EXPECT_LT(side_late, 400);
  EXPECT_GT(late_kept, 0);
  EXPECT_LT(late_kept, 400);

  // A crash right after the sync: nothing written after it can be there.
  Random random(7);
  recording.write_crash_state(after_sync, 0, NameModel::kFolderSync, random, "keys");
  EXPECT_EQ(read_file(dir.file("keys")), page_of('b') + page_of('a'));
}

}  // namespace
}  // namespace xol::test
