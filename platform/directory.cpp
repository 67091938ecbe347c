#include "platform/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace xol::platform {

bool is_directory(const char* native_path) {
  struct stat st;
  return ::stat(native_path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_directories(const char* native_path) {
  std::string path(native_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0775) != 0 && errno != EEXIST) return false;
  }
  return is_directory(path.c_str());
}

}  // namespace xol::platform
