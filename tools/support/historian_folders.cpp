/*
 * Walks a path from its root, creating each missing folder and opening it to the historian group;
 * the first failure ends the walk and leaves earlier folders in place.
 */
#include "tools/support/historian_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/access.h"

namespace xoltool {

int make_historian_folders(const std::string& folder) {
  gid_t group;
  if (!xol::platform::resolve_historian_group(&group)) return EINVAL;
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(folder)) {
    at /= part;
    // 0700 until its group and mode are set.
    if (::mkdir(at.c_str(), 0700) != 0) {
      struct stat st {};
      if (errno != EEXIST) return errno;
      if (::stat(at.c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The owner stays (-1), and the group changes before the mode, so group access never goes to
    // another group.
    const bool given = fd >= 0 && ::fchown(fd, static_cast<uid_t>(-1), group) == 0 &&
                       ::fchmod(fd, S_ISGID | S_IRWXU | S_IRWXG) == 0;
    // Saved because close may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!given) return error;
  }
  return 0;
}

}  // namespace xoltool
