/*
 * Opens a nameless scratch file, with a fallback where O_TMPFILE is refused.
 */
#include "platform/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace xol::platform {

int open_unnamed_file(const std::string& folder) {
  const std::string where = folder.empty() ? "." : folder;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Kernels that do not know O_TMPFILE can answer EISDIR; other errors, such as ENOSPC, go
  // straight to the caller.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = where + "/.xol-scratch.XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace xol::platform
