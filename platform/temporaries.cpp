#include "platform/temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/process.h"

namespace xol::platform {

int make_temporary(const std::string& target, std::string* name) {
  std::string pattern = target + "." + std::to_string(current_process_id()) + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL: never through a link
  if (fd < 0) return -1;
  // Nobody else has the new file open yet: this does not wait.
  if (flock_retry(fd, LOCK_EX) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    ::close(fd);
    errno = error;
    return -1;
  }
  *name = pattern;
  return fd;
}

bool temporary_held(const std::string& path) {
  // An flock needs read access only.  A temporary this process may not read
  // (another account's, still 0600) is left to its maker's account and root.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  const bool held = flock_retry(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace xol::platform
