/*
 * Describes what lies under a named object's path in /dev/shm and why it may be unusable.
 * inspect_object turns the name into a path, reads the entry with lstat and fills an ObjectFile,
 * taking the problem text from open_problem and the group's name from group_name. in_group stands
 * apart and answers from the credentials of the calling process.
 */
#include "platform/object_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/instance.h"

namespace xol::platform {

ObjectFile inspect_object(const char* name) {
  ObjectFile file;
  const std::string posix = name != nullptr           ? object_posix_name(name)
                            : instance_name().empty() ? std::string()
                                                      : "/xol." + instance_name();
  // No usable name: the result keeps its defaults, with an empty path and exists false.
  if (posix.empty()) return file;
  file.path = "/dev/shm" + posix;
  struct stat st {};
  // The file itself: a link planted under the name is what is there.
  if (::lstat(file.path.c_str(), &st) != 0) return file;
  file.exists = true;
  // open_problem looks at the entry again and words the text by its kind; ELOOP shows only if that
  // second look fails or finds no special kind.
  if (!S_ISREG(st.st_mode)) file.problem = open_problem(file.path, ELOOP);
  // AT_EACCESS tests the effective ids, which a real open would use, instead of the real ones.
  file.usable = file.problem.empty() &&
                ::faccessat(AT_FDCWD, file.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  file.owner = static_cast<unsigned>(st.st_uid);
  file.group = static_cast<unsigned>(st.st_gid);
  // Drops the file type bits: 0100660 becomes 0660.
  file.mode = static_cast<unsigned>(st.st_mode & 07777);
  file.group_name = group_name(st.st_gid);
  return file;
}

std::string open_problem(const std::string& path, int error) {
  struct stat st {};
  // Uses the error passed in, since the failed lstat has overwritten errno.
  if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(error);
  const std::string owner = " (owner uid " + std::to_string(st.st_uid) + ")";
  const char* kind = S_ISLNK(st.st_mode)                          ? "a symbolic link"
                     : S_ISDIR(st.st_mode)                        ? "a folder"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : nullptr;
  if (kind == nullptr) return path + ": " + std::strerror(error) + owner;
  std::string text = path + " is " + kind;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) text += " to " + std::string(target, static_cast<std::size_t>(n));
  }
  return text + owner + ", not an object the library makes; refused";
}

std::string group_name(gid_t group) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int rc = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while the entry does not fit, from 1024 to 2048 and so on up to 1 MiB;
    // ERANGE at that size ends the loop with an empty name.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // gr_name points into buffer, so it must be copied into the returned string before buffer
    // goes.
    return rc == 0 && found != nullptr ? found->gr_name : "";
  }
}

bool in_group(gid_t group) {
  // Checked separately because getgroups need not list the effective group.
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

}  // namespace xol::platform
