// Read-only mappings of a file that grows: a mapping longer than the file
// (the pages past its end become the file's as it grows) and, when the file
// outgrows it, an extension in place right behind it.
#pragma once

#include <cstddef>

namespace xol::platform {

// Maps [length, new_length) of fd read-only and shared directly behind the
// mapping at `map` (which maps [0, length)), so the one mapping then covers
// [0, new_length).  False, with nothing changed, when that address space is
// taken.
bool extend_mapping(const void* map, std::size_t length, int fd, std::size_t new_length);

}  // namespace xol::platform
