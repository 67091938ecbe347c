// Process-wide record of the RepositoryView array that xol_map_to_memory
// prepared last, and its length.  The image's number_reps belongs to the
// server and may change (or be damaged) after the attach; everything that
// walks the array uses the length it was made with.
#pragma once

#include <cstdint>

#include "xolsys.h"

namespace xol::segment {

// Remembers `views` as an array of `count` entries.
void remember_repository_views(const RepositoryView* views, std::int32_t count);
// Forgets `views` when it is the array remembered (before it is released).
void forget_repository_views(const RepositoryView* views);

// The number of entries of the context's view array: the length it was
// prepared with, or, for an array that this library did not prepare, the
// image's count (its maker sized it by that); 0 without an array or image.
std::int32_t repository_view_count(const AttachContext* context);

}  // namespace xol::segment
