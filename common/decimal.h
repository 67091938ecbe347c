// Decimal numbers in texts read from files and settings.
#pragma once

#include <cstdint>

namespace xol {

// Converts as atoi and sscanf("%d") do: leading blanks, an optional sign,
// then decimal digits.  A value beyond the 32-bit range is clamped instead of
// being undefined.  *found (if given) tells whether any digit was read; the
// result is 0 when none was.
std::int32_t parse_decimal(const char* text, bool* found = nullptr);

}  // namespace xol
