// Saving the point share to "$TALX_REPOSITORY_DAT/XOLPOINTSHARE.dat" and
// loading it back, and the changed flag.
//
// The file holds exactly the bytes of the segment, header first.  A load
// takes a file only when its header's segment_size, set_count and entry_count
// equal the segment's own and describe the segment that is mapped; the image
// is read into a buffer of its own first, so a file that turns out short
// leaves the segment as it was.
#include "pointshare/point_share_file.h"

#include <cstring>
#include <vector>

#include "common/paths.h"
#include "platform/file_io.h"
#include "pointshare/process_share.h"
#include "pointshare/share_image.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::pointshare {
namespace {

constexpr const char* kFileTemplate = "$TALX_REPOSITORY_DAT/XOLPOINTSHARE.dat";
constexpr int kReadOnly = 0;
constexpr int kMode = 438;  // 0666

// The bytes of the segment behind a bound view: its segment_size, when that
// agrees with the counts; -1 otherwise.
std::int64_t image_bytes(const ShareImage& share) {
  std::int64_t size = share_size(share.set_count(), share.entry_count());
  return share.header().segment_size == size ? size : -1;
}

}  // namespace

bool image_matches(const PointShareHeader& file, const PointShareHeader& segment,
                   std::int64_t available) {
  if (file.segment_size != segment.segment_size || file.set_count != segment.set_count ||
      file.entry_count != segment.entry_count) {
    return false;
  }
  std::int64_t size = share_size(file.set_count, file.entry_count);
  return size == file.segment_size && size <= available;
}

StatusCode adopt_image(void* view, std::int64_t available, const std::uint8_t* image,
                       std::size_t image_size) {
  PointShareHeader file;
  if (image_size < sizeof file) return kLoadMismatch;
  std::memcpy(&file, image, sizeof file);
  if (!image_matches(file, *static_cast<PointShareHeader*>(view), available)) {
    return kLoadMismatch;
  }
  std::size_t size = static_cast<std::size_t>(file.segment_size);
  if (image_size < size) return kLoadMismatch;
  std::memcpy(view, image, size);
  return 0;
}

StatusCode save_point_share(Timestamp time, void* view) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  std::int64_t size = image_bytes(share);
  if (size < 0) return kMissingArgument;  // the header does not describe this segment
  share.header().time_stamp = time;
  char native[kPathCapacity];
  if (!native_path(kFileTemplate, native)) return kSaveFailed;  // too long: refused, never cut
  xol::platform::FileRewrite file(native);
  if (file.fd() < 0) return kSaveFailed;
  int written = vyr_writef(file.fd(), view, static_cast<int>(size));
  return written == size && file.commit() ? 0 : kSaveFailed;
}

StatusCode load_point_share(void** view) {
  if (view == nullptr) return kMissingArgument;
  if (process_share().handle == nullptr) {
    *view = nullptr;
    return kNoHandle;
  }
  if (*view == nullptr) return kMissingArgument;
  int fd = vyr_openf(kFileTemplate, kReadOnly, kMode);
  if (fd < 0) return kLoadOpenFailed;
  std::int64_t available = available_bytes();
  PointShareHeader file;
  vyr_lseekf(fd, 0, SEEK_SET);
  if (vyr_readf(fd, &file, sizeof file) != static_cast<int>(sizeof file) ||
      !image_matches(file, *static_cast<PointShareHeader*>(*view), available)) {
    vyr_closef(fd);
    return kLoadMismatch;
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(file.segment_size));
  vyr_lseekf(fd, 0, SEEK_SET);
  int read = vyr_readf(fd, image.data(), file.segment_size);
  vyr_closef(fd);
  if (read != file.segment_size) return kLoadMismatch;
  return adopt_image(*view, available, image.data(), image.size());
}

StatusCode put_changed_flag(void* view, std::int32_t value) {
  if (process_share().handle == nullptr || view == nullptr) return kMissingArgument;
  static_cast<PointShareHeader*>(view)->changed_flag = value;
  return 0;
}

}  // namespace xol::pointshare

extern "C" {

StatusCode xol_save_point_share_nolock(Timestamp time, void* view) {
  return xol::pointshare::save_point_share(time, view);
}

StatusCode xol_load_point_share_nolock(void** view) {
  return xol::pointshare::load_point_share(view);
}

StatusCode xol_put_changed_flag_pointshare_nolock(void* view, int32_t value) {
  return xol::pointshare::put_changed_flag(view, value);
}

}  // extern "C"
