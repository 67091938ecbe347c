// Loading and saving tune.dat.
//
// A current-layout file shorter than the record (168 to 219 bytes) keeps the
// built-in defaults in the bytes it does not hold, rather than whatever the
// caller's record held before.
#include "config/tune_file.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/paths.h"
#include "common/status_codes.h"
#include "platform/file_io.h"
#include "vyr.h"

namespace xol::config {

// Loads and saves the tuning record as a raw 220-byte image, so the struct's memory layout is also
// the file format. A load reads over the built-in defaults, converts the older layout, then checks
// ranges. Whenever it has to replace or convert the contents it writes them back through the save
// function, ignoring that result, so the caller still gets a filled record when the disk cannot be
// written.
constexpr const char* kTunePath = "$TALX_REPOSITORY_DAT/tune.dat";

namespace {

// The layout conversion depends on these offsets: fourteen 12-byte triples placed from byte 40 end
// at 208, exactly where free_filesets begins.
static_assert(sizeof(TuneTriple) == 12 && sizeof(TuneTripleFloat) == 12);
static_assert(sizeof(TuneRecord) == kTuneRecordBytes);
static_assert(offsetof(TuneRecord, reserved) == 4);
static_assert(offsetof(TuneRecord, global_1) == 40);
static_assert(offsetof(TuneRecord, global_2) == 52);
static_assert(offsetof(TuneRecord, global_3) == 64);
static_assert(offsetof(TuneRecord, number_points) == 76);
static_assert(offsetof(TuneRecord, number_arcs) == 88);
static_assert(offsetof(TuneRecord, queue_size) == 100);
static_assert(offsetof(TuneRecord, size) == 112);
static_assert(offsetof(TuneRecord, threshold) == 124);
static_assert(offsetof(TuneRecord, timespan) == 136);
static_assert(offsetof(TuneRecord, arc_future) == 148);
static_assert(offsetof(TuneRecord, arc_past) == 160);
static_assert(offsetof(TuneRecord, spare_triple) == 172);
static_assert(offsetof(TuneRecord, cache_size) == 184);
static_assert(offsetof(TuneRecord, aux_value) == 196);
static_assert(offsetof(TuneRecord, free_filesets) == 208);

constexpr std::int32_t kTimespanLimit = 157680000;   // 1825 days
constexpr std::int32_t kArcFutureLimit = 157680000;  // 1825 days
constexpr std::int32_t kArcPastLimit = 1261440000;   // 14600 days

// Reads until count bytes arrived or the file ends; bytes read.
int read_fully(int fd, void* buffer, int count) {
  int total = 0;
  while (total < count) {
    int n = vyr_readf(fd, static_cast<char*>(buffer) + total, count - total);
    // End of file and a read error both stop the loop, so the caller sees either one only as a
    // short count.
    if (n <= 0) break;
    total += n;
  }
  return total;
}

}  // namespace

TuneRecord default_tune_record() {
  TuneRecord tune;
  std::memset(&tune, 0, sizeof tune);
  tune.layout_marker = -1;
  tune.global_1 = {1, 1, 1000};
  tune.global_2 = {1000, 100, 100000};
  tune.global_3 = {262144, 131072, 4194304};
  tune.number_points = {10000, 100, 1000000};
  tune.number_arcs = {0, 2, 5000};
  tune.queue_size = {1000000, 16384, 1048576};
  // The maximum reads as -102400 in its signed field and as 4294864896 when taken unsigned, so a
  // signed comparison cannot use it as an upper bound.
  tune.size = {1048576000, 104857600, static_cast<std::int32_t>(0xFFFE7000u)};
  tune.threshold = {0.95f, 0.5f, 1.0f};
  tune.timespan = {2592000, 3600, kTimespanLimit};
  tune.arc_future = {86400, 60, kArcFutureLimit};
  tune.arc_past = {86400, 60, kArcPastLimit};
  tune.spare_triple = {0, 0, 0};
  tune.cache_size = {256, 32, 1024};
  tune.aux_value = {1024, 256, 65536};
  tune.free_filesets = {0, 0, 1000};
  return tune;
}

bool correct_free_filesets(TuneRecord& tune) {
  // The bound is inclusive and comes from the record itself: with a number_arcs maximum of 5000,
  // 5000 stays while 5001 or -1 is reset.
  if (tune.free_filesets.value >= 0 && tune.free_filesets.value <= tune.number_arcs.maximum)
    return false;
  tune.free_filesets = {0, 0, 1000};
  return true;
}

}  // namespace xol::config

extern "C" {

void xol_load_tune_data(TuneRecord* tune) {
  using namespace xol::config;
  if (tune == nullptr) return;
  int fd = vyr_openf(kTunePath, 0, 0);
  // Any open failure counts as a missing file, whatever its cause.
  if (fd < 0) {
    *tune = default_tune_record();
    (void)xol_save_tune_data(tune);
    return;
  }
  // A 168-byte file with a negative marker ends inside arc_past: value and minimum come from the
  // file, the maximum from these defaults.
  TuneRecord read = default_tune_record();
  int got = read_fully(fd, &read, kTuneRecordBytes);
  vyr_closef(fd);
  *tune = read;
  // Too short for either layout. The defaults carry marker -1, so the conversion below is then
  // skipped.
  if (got < kOldTuneRecordBytes) {
    std::printf("ERROR:  Tuning file '%s' corrupt!\n", kTunePath);
    std::printf("ERROR:  Unable to read tuning information!\n");
    *tune = default_tune_record();
    (void)xol_save_tune_data(tune);
  }
  if (tune->layout_marker >= 0) {
    // The copy is needed because source bytes 0 to 167 overlap their destination, 40 to 207.
    unsigned char old_layout[kOldTuneRecordBytes];
    std::memcpy(old_layout, tune, sizeof old_layout);
    std::memset(tune, 0, sizeof *tune);
    std::memcpy(&tune->global_1, old_layout, sizeof old_layout);
    tune->free_filesets = {0, 0, 1000};
    // The cleared marker of 0 would still mean the old layout, and the next load would shift the
    // triples again.
    tune->layout_marker = -1;
    (void)xol_save_tune_data(tune);
  }
  // Time maxima beyond the historian's limits are pulled back in memory only.
  if (tune->timespan.maximum > kTimespanLimit || tune->arc_future.maximum > kArcFutureLimit ||
      tune->arc_past.maximum > kArcPastLimit) {
    tune->timespan.maximum = kTimespanLimit;
    tune->arc_future.maximum = kArcFutureLimit;
    tune->arc_past.maximum = kArcPastLimit;
  }
  if (correct_free_filesets(*tune)) {
    tune->layout_marker = -1;
    (void)xol_save_tune_data(tune);
  }
}

StatusCode xol_save_tune_data(const TuneRecord* tune) {
  using namespace xol;
  constexpr StatusCode kWriteFailed = kUnableWriteConfigurationTuningFile;
  if (tune == nullptr) return kWriteFailed;
  char native[kPathCapacity];
  if (!native_path(config::kTunePath, native)) return kWriteFailed;
  platform::FileRewrite file(native);
  if (file.fd() < 0) return kWriteFailed;
  int written = vyr_writef(file.fd(), tune, config::kTuneRecordBytes);
  // The commit is attempted only after all 220 bytes were written.
  return written == config::kTuneRecordBytes && file.commit() ? 0 : kWriteFailed;
}

}  // extern "C"
