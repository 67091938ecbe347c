#include "common/paths.h"

#include <cstring>

#include "vyr.h"

namespace xol {

namespace {

// The runtime gives the empty text for a path it refuses; a path that is not
// empty never expands or converts to the empty text otherwise.
bool refused(const char* path, const char* result) {
  return path != nullptr && path[0] != '\0' && result[0] == '\0';
}

}  // namespace

void copy_text(char* field, std::size_t capacity, const char* text) {
  if (capacity == 0) return;
  std::size_t n = text ? std::strlen(text) : 0;
  if (n > capacity - 1) n = capacity - 1;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

bool expand_logical(const char* path, char* out) {
  std::memset(out, 0, kPathCapacity);
  copy_text(out, kPathCapacity, vyr_get_logical(path));
  return !refused(path, out);
}

bool convert_path(const char* path, char* out) {
  vyr_win_convert_path(path, out);
  return !refused(path, out);
}

bool native_path(const char* path, char* out) {
  char expanded[kPathCapacity];
  if (!expand_logical(path, expanded)) {
    out[0] = '\0';
    return false;
  }
  return convert_path(expanded, out);
}

}  // namespace xol
