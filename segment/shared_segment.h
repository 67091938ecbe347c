// Process-wide state of the shared configuration segment, for the layout
// computation: the size of a view this process mapped of it.
#pragma once

#include <cstdint>

namespace xol::segment {

// The size in bytes of `view` when it is the view of the segment that this
// process mapped last (and has not unmapped since); 0 for any other address.
std::uint32_t mapped_segment_view_size(const void* view);

}  // namespace xol::segment
