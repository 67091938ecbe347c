// Security attributes of every named object the library creates.  The
// descriptor names the historian group; the platform layer gives each object
// mode 0660 with that group, which grants the historian's accounts (and root)
// full access and refuses every other account.
#include "locks/security_attributes.h"

#include <new>

#include "common/status_codes.h"
#include "xolsys.h"

namespace xol::locks {

bool historian_descriptor(platform::SecurityDescriptor* descriptor) {
  *descriptor = platform::SecurityDescriptor{};
  descriptor->revision = 1;
  return platform::resolve_historian_group(&descriptor->group);
}

}  // namespace xol::locks

extern "C" XOL_API StatusCode xol_create_sec_attr(SecurityAttributes* attributes) {
  if (attributes == nullptr) return kRequiredArgumentMissing;
  auto* descriptor = new (std::nothrow) xol::platform::SecurityDescriptor{};
  if (descriptor == nullptr) return kUnableAllocateSecurityDescriptor;
  if (!xol::locks::historian_descriptor(descriptor)) {
    delete descriptor;
    return kUnableBuildAccessListHistorianGroup;
  }
  attributes->nLength = sizeof(SecurityAttributes);
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = 0;
  return 0;
}

extern "C" XOL_API StatusCode xol_free_sec_attr(SecurityAttributes* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr)
    return kRequiredArgumentMissing;
  delete static_cast<xol::platform::SecurityDescriptor*>(attributes->lpSecurityDescriptor);
  attributes->lpSecurityDescriptor = nullptr;
  return 0;
}
