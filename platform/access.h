// Access rights of named objects.  What Windows expresses as an ACL granting
// the system account, the administrators and the historian group full access
// is, here, mode 0660 with the historian group as the object's group.
#pragma once

#include <sys/types.h>

#include <string>

namespace xol::platform {

// The security descriptor behind SecurityAttributes::lpSecurityDescriptor.
struct SecurityDescriptor {
  unsigned revision;  // 1 once initialised
  gid_t group;        // historian group that receives access
};

// Resolves the historian group setting (XOL_HISTORIAN_GROUP, a group name);
// without it the build's default group (XOL_DEFAULT_HISTORIAN_GROUP, "xolsys"
// in the packages) when it exists and this process is root or belongs to
// it, else the effective group of this process.  false when the setting
// names no group.
bool resolve_historian_group(gid_t* group);

// Gives a freshly created object file its access rights: mode 0660 whatever
// the umask, group `group`.  false when either cannot be set (for instance a
// group this account may not give away).
bool apply_object_access(int fd, gid_t group);

// Whether an existing object (or an instance's lock file) open as fd may be
// used: a regular file that this account owns, or that has the historian
// group and mode 0660, as the library makes objects (another account can
// only give a file a group it belongs to).  Anything else may have been
// planted by another account: false, with a reason naming the object and
// its owner noted (platform/last_reason.h).
bool object_is_trusted(int fd, const std::string& object);

// The group for an object created with `security` (nullptr: the setting).
// false when the setting does not resolve.
bool object_group(const SecurityDescriptor* security, gid_t* group);

}  // namespace xol::platform
