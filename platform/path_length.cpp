/*
 * Refuses overlong paths in one place: put_path copies only what path_fits has accepted.
 */
#include "platform/path_length.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/last_reason.h"

namespace xol::platform {

bool path_fits(std::string_view path) {
  if (path.size() <= kPathMaxLength) return true;
  note_reason(std::string(path) + ": " + std::strerror(ENAMETOOLONG) + " (" +
              std::to_string(path.size()) + " characters, at most " +
              std::to_string(kPathMaxLength) + ")");
  // Set last, because building and noting the reason may change errno.
  errno = ENAMETOOLONG;
  return false;
}

bool put_path(char* field, std::string_view path) {
  if (!path_fits(path)) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, path.data(), path.size());
  // The view need not end in NUL; a 255-character path puts this one in field[255], the last byte.
  field[path.size()] = '\0';
  return true;
}

}  // namespace xol::platform
