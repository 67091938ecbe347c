#include "platform/access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/last_reason.h"
#include "platform/object_file.h"

namespace xol::platform {

// The historian group of a build made for a system that has one (the
// packages make "xolsys"); empty: the creating process's effective group.
#ifndef XOL_DEFAULT_HISTORIAN_GROUP
#define XOL_DEFAULT_HISTORIAN_GROUP ""
#endif

namespace {

bool group_by_name(const char* name, gid_t* group) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    *group = found->gr_gid;
    return true;
  }
}

}  // namespace

bool resolve_historian_group(gid_t* group) {
  const char* name = std::getenv("XOL_HISTORIAN_GROUP");
  if (name != nullptr && *name != '\0') return group_by_name(name, group);
  // The built-in group counts for the processes that belong to it; any
  // other (a developer's own instance) keeps to its own group, as it cannot
  // give its objects that one.
  const char* built_in = XOL_DEFAULT_HISTORIAN_GROUP;
  if (*built_in != '\0' && group_by_name(built_in, group) &&
      (::geteuid() == 0 || in_group(*group))) {
    return true;
  }
  *group = ::getegid();
  return true;
}

bool object_group(const SecurityDescriptor* security, gid_t* group) {
  if (security != nullptr && security->revision == 1) {
    *group = security->group;
    return true;
  }
  return resolve_historian_group(group);
}

bool object_is_trusted(int fd, const std::string& object) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  gid_t group = 0;
  const bool as_made = S_ISREG(st.st_mode) && resolve_historian_group(&group) &&
                       st.st_gid == group && (st.st_mode & 07777) == 0660;
  if (S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || as_made)) return true;
  char text[320];
  std::snprintf(text, sizeof text,
                "%s is owned by uid %u with group %u and mode %04o: not this account's, nor "
                "made as the library makes objects (historian group, mode 0660); refused",
                object.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                static_cast<unsigned>(st.st_mode & 07777));
  note_reason(text);
  return false;
}

bool apply_object_access(int fd, gid_t group) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) return false;
  return ::fchmod(fd, 0660) == 0;
}

}  // namespace xol::platform
