/*
 * Turns logical-name paths into native ones through fixed 256-byte buffers: native_path hands the
 * result of expand_logical to the platform conversion.
 */
#include "common/paths.h"

#include <cstring>

#include "vyr.h"

namespace xol {

void copy_text(char* field, std::size_t capacity, const char* text) {
  if (capacity == 0) return;
  std::size_t n = text ? std::strlen(text) : 0;
  if (n > capacity - 1) n = capacity - 1;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

void expand_logical(const char* path, char* out) {
  // Cleared before path is read, so out must not overlap path.
  std::memset(out, 0, kPathCapacity);
  copy_text(out, kPathCapacity, vyr_get_logical(path));
}

void native_path(const char* path, char* out) {
  char expanded[kPathCapacity];
  expand_logical(path, expanded);
  vyr_win_convert_path(expanded, out);
}

}  // namespace xol
