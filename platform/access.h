// Access rights of named objects.  What Windows expresses as an ACL granting
// the system account, the administrators and the historian group full access
// is, here, mode 0660 with the historian group as the object's group.
#pragma once

#include <sys/types.h>

namespace xol::platform {

// The security descriptor behind SecurityAttributes::lpSecurityDescriptor.
struct SecurityDescriptor {
  unsigned revision;  // 1 once initialised
  gid_t group;        // historian group that receives access
};

// Resolves the historian group setting (XOL_HISTORIAN_GROUP, a group name);
// without it the effective group of this process.  false when the name does
// not resolve.
bool resolve_historian_group(gid_t* group);

// Gives a freshly created object file its access rights: mode 0660 whatever
// the umask, group `group`.  false when either cannot be set (for instance a
// group this account may not give away).
bool apply_object_access(int fd, gid_t group);

// The group for an object created with `security` (nullptr: the setting).
// false when the setting does not resolve.
bool object_group(const SecurityDescriptor* security, gid_t* group);

}  // namespace xol::platform
