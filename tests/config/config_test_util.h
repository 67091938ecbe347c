// Byte-level helpers shared by the configuration suites.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "xolsys.h"

namespace xol::test {

template <typename T>
std::string bytes_of(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T value_at(const std::string& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline std::string word(std::int32_t value) { return bytes_of(value); }

// A zero-filled field of `size` bytes holding text.
inline std::string text_field(const std::string& text, std::size_t size) {
  std::string field(size, '\0');
  field.replace(0, text.size() < size ? text.size() : size, text.substr(0, size));
  return field;
}

}  // namespace xol::test
