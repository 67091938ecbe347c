// Paths of the library: logical-name templates expanded and turned into the
// native form, always in the fixed 256-byte buffers the records use.  A path
// that would not fit is refused (platform/path_length.h), never cut.
#pragma once

#include <cstddef>

namespace xol {

constexpr std::size_t kPathCapacity = 256;

// Copies text into a field of `capacity` bytes, cut so that it stays
// NUL-terminated.  A null text gives an empty field.  For texts that are not
// paths.
void copy_text(char* field, std::size_t capacity, const char* text);

// The expansion of a logical-name path ("$TALX_REPOSITORY_DAT/tune.dat")
// into out (kPathCapacity bytes).  false, with out empty and errno
// ENAMETOOLONG, when it is longer than 255 characters.
bool expand_logical(const char* path, char* out);

// The native form of a stored or logical path (expansion, then conversion)
// into out (kPathCapacity bytes); false as expand_logical.
bool native_path(const char* path, char* out);

// The native form of a path without expanding a logical name; false as
// expand_logical.
bool convert_path(const char* path, char* out);

}  // namespace xol
