// Taking a saved image of the point share over the segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pointshare/share_image.h"

namespace xol::pointshare {

// A file header fits the segment: its segment_size, set_count and
// entry_count equal the segment's own, the counts give that size, and the
// size fits the `available` bytes of the segment.
bool image_matches(const PointShareHeader& file, const PointShareHeader& segment,
                   std::int64_t available);

// Copies a whole image over the segment at `view`: 0, or kLoadMismatch
// (-2543) with the segment untouched when the header does not match or the
// image is short.
StatusCode adopt_image(void* view, std::int64_t available, const std::uint8_t* image,
                       std::size_t image_size);

}  // namespace xol::pointshare
