/*
 * Writes the new text to a temporary file in the same folder and renames it over the target, so
 * readers see the old contents or the new, never a part. A failure at any step removes the
 * temporary file and leaves the target as it was.
 */
#include "tools/support/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xoltool {

bool replace_regular_file(const std::string& path, const std::string& text, std::string* why) {
  struct stat st {};
  // lstat looks at a symlink itself, not its target. A path that does not exist passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file";
    return false;
  }
  std::vector<char> temp(path.begin(), path.end());
  const char suffix[] = ".XXXXXX";
  // sizeof counts the NUL, which mkostemp needs to end the name it fills in.
  temp.insert(temp.end(), suffix, suffix + sizeof suffix);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // The umask can be read only by setting one, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkostemp makes the file 0600; a umask of 027 turns 0644 into 0640.
  bool ok = ::fchmod(fd, 0644 & ~mask) == 0;
  int reason = ok ? 0 : errno;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again for the rest; a write of 0 bytes ends the loop as EIO.
    ok = n > 0;
    if (ok)
      done += static_cast<std::size_t>(n);
    else
      reason = n < 0 ? errno : EIO;
  }
  // The close is checked too: some file systems report a failed write there.
  if (::close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    *why = "cannot write " + path + ": " + std::strerror(reason);
  } else if (::rename(temp.data(), path.c_str()) != 0) {
    ok = false;
    *why = "cannot replace " + path + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(temp.data());
  return ok;
}

}  // namespace xoltool
