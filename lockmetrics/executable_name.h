// The name a process is entered with in the lock-metrics process table: the
// file name of its executable without the folder, at most 255 characters.
#pragma once

#include <cstddef>
#include <cstring>

namespace xol::lockmetrics {

constexpr std::size_t kExecutableNameMax = 255;

// Copies the part of `path` after its last '/' (all of it without one) into
// name, which has room for kExecutableNameMax + 1 bytes; returns its length.
inline std::size_t executable_file_name(const char* path, char* name) {
  const char* slash = std::strrchr(path, '/');
  const char* start = slash != nullptr ? slash + 1 : path;
  const std::size_t n = strnlen(start, kExecutableNameMax);
  std::memcpy(name, start, n);
  name[n] = '\0';
  return n;
}

}  // namespace xol::lockmetrics
