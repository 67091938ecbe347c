/*
 * Parses a decimal prefix in 64 bits, then clamps it to 32.
 */
#include "common/decimal.h"

#include <cstdint>

namespace xol {

std::int32_t parse_decimal(const char* text, bool* found) {
  if (found) *found = false;
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t magnitude = 0;
  bool any = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    any = true;
    // Growth stops past 2147483648, so 64 bits cannot overflow: 99999999999 stays at 9999999999
    // after ten digits and is clamped to 2147483647, while -2147483648 remains exact.
    if (magnitude <= INT32_MAX + std::int64_t{1}) magnitude = magnitude * 10 + (*p - '0');
  }
  if (found) *found = any;
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace xol
