// Security attributes of every named object the library creates.  The
// descriptor names the historian group; the platform layer gives each object
// mode 0660 with that group, which grants the historian's accounts (and root)
// full access and refuses every other account.
#include <new>

#include "platform/access.h"
#include "xolsys.h"

extern "C" XOL_API StatusCode xol_create_sec_attr(SecurityAttributes* attributes) {
  if (attributes == nullptr) return -2503;
  auto* descriptor = new (std::nothrow) xol::platform::SecurityDescriptor{};
  if (descriptor == nullptr) return -2500;
  descriptor->revision = 1;
  if (!xol::platform::resolve_historian_group(&descriptor->group)) {
    delete descriptor;
    return -2502;
  }
  attributes->nLength = sizeof(SecurityAttributes);
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = 0;
  return 0;
}

extern "C" XOL_API StatusCode xol_free_sec_attr(SecurityAttributes* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return -2503;
  delete static_cast<xol::platform::SecurityDescriptor*>(attributes->lpSecurityDescriptor);
  attributes->lpSecurityDescriptor = nullptr;
  return 0;
}
