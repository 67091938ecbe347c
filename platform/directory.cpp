/*
 * Tests for folders and creates missing ones from the outermost parent inwards, setting group and
 * mode on each new folder before going deeper.
 */
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/access.h"

namespace xol::platform {

bool is_directory(const char* native_path) {
  struct stat st;
  return ::stat(native_path, &st) == 0 && S_ISDIR(st.st_mode);
}

int create_historian_directories(const char* native_path) {
  std::string path(native_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ENOENT;
  gid_t group = static_cast<gid_t>(-1);
  const bool grouped = resolve_historian_group(&group);
  // Each prefix ends at a slash or the path's end: "/a/b" gives "/a", then "/a/b".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    // 0700 until its group and mode are set.
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno != EEXIST) return errno;
      if (!is_directory(prefix.c_str())) return ENOTDIR;
      continue;
    }
    // Group and mode are set through this descriptor, so they reach the folder opened here even if
    // the path is renamed; O_NOFOLLOW refuses a symbolic link in its place.
    const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // The group first, so that the folder is never open to another one.
    int error = !grouped ? EINVAL : 0;
    if (grouped && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) error = errno;
    if (::fchmod(fd, S_ISGID | S_IRWXU | S_IRWXG) != 0 && error == 0) error = errno;
    ::close(fd);
    if (error != 0) return error;
  }
  return 0;
}

bool create_directories(const char* native_path) {
  (void)create_historian_directories(native_path);
  // Existence decides, so a folder whose group could not be set still gives true.
  return is_directory(native_path);
}

}  // namespace xol::platform
