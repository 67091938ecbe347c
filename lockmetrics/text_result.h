// Hands a display text back through a caller's buffer whose capacity comes in
// the length word: the text is cut to capacity - 1 characters and always
// NUL-terminated; the length word returns the characters written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace xol::lockmetrics {

inline void return_text(std::string_view text, char* buffer, std::uint32_t* length) {
  if (length == nullptr) return;
  std::uint32_t capacity = *length;
  // Capacity 0 leaves no room for the terminator: nothing is written.
  if (capacity == 0 || buffer == nullptr) {
    *length = 0;
    return;
  }
  std::size_t n = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  *length = static_cast<std::uint32_t>(n);
}

// A table's text for a number, or, when the table has none (null), the
// fallback label followed by the number in decimal ("ModuleId=999").
inline void return_table_text(const char* entry, const char* fallback_label, std::int32_t number,
                              char* buffer, std::uint32_t* length) {
  if (entry != nullptr) {
    return_text(entry, buffer, length);
    return;
  }
  char work[64];
  std::snprintf(work, sizeof work, "%s%d", fallback_label, static_cast<int>(number));
  return_text(work, buffer, length);
}

}  // namespace xol::lockmetrics
