// Loading a fuzzed file image over a point share, then the checks and a few
// list operations on whatever was loaded.  The share is an exactly sized heap
// block, so any access outside it is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pointshare/point_share_file.h"
#include "pointshare/share_image.h"

namespace ps = xol::pointshare;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::int32_t sets = 1 + data[0] % 4;
  const std::int32_t entries = 1 + data[1] % 64;
  const bool patch_header = data[2] & 1;  // make the file's counts match
  const std::uint8_t op_count = data[3] % 16;
  data += 4;
  size -= 4;
  const std::size_t share_bytes = static_cast<std::size_t>(ps::share_size(sets, entries));
  std::vector<std::int32_t> storage(share_bytes / 4);
  void* view = storage.data();
  ps::initialise_share(view, sets, entries, Timestamp{1, 0});

  std::vector<std::uint8_t> image(data, data + size);
  if (patch_header && image.size() >= sizeof(PointShareHeader)) {
    std::memcpy(image.data(), view, 4);                                      // segment_size
    std::memcpy(image.data() + 16, static_cast<const char*>(view) + 16, 8);  // set and entry counts
  }
  std::vector<std::int32_t> before = storage;
  StatusCode loaded =
      ps::adopt_image(view, static_cast<std::int64_t>(share_bytes), image.data(), image.size());
  if (loaded != 0 && storage != before) __builtin_trap();  // a refused load changes nothing

  ps::ShareImage share;
  if (ps::ShareImage::bind(view, static_cast<std::int64_t>(share_bytes), &share) != 0) return 0;
  ps::check_free_list(share);
  for (std::int32_t set = -1; set <= sets; ++set) {
    ps::check_all_working_lists(share, set);
    for (std::int32_t type = 0; type <= 5; ++type) ps::check_working_list(share, set, type);
  }
  ps::is_space_left(share);
  ps::is_enough_entries(share, entries);
  if (image.empty()) return 0;
  // Operations driven by the image's last bytes.
  const std::uint8_t* ops =
      image.data() +
      (image.size() > std::size_t{3} * op_count ? image.size() - std::size_t{3} * op_count : 0);
  for (std::uint8_t i = 0; i < op_count && ops + 3 <= image.data() + image.size(); ++i, ops += 3) {
    std::int32_t set = static_cast<std::int8_t>(ops[0]) % (sets + 2);
    // The share's bytes before the operation: storage changes through share,
    // which the check cannot see.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::vector<std::int32_t> snapshot = storage;
    StatusCode status;
    if (ops[1] & 1) {
      const std::int32_t words[7] = {1, 2, 3, 4, 5, 6, 7};
      std::int32_t entry = -1;
      status = ps::add_to_working_list(share, set, words, ops[2] % 6, &entry);
      if (status == 0 && !share.is_entry(entry)) __builtin_trap();
    } else {
      status = ps::remove_from_working_list(share, set, static_cast<std::int8_t>(ops[2]));
    }
    if (status != 0 && storage != snapshot) __builtin_trap();  // refusals change nothing
    ps::check_free_list(share);
  }
  return 0;
}
