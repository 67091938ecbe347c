// The security descriptor of every named object the library creates: it
// names the historian group (XOL_HISTORIAN_GROUP, or the creator's effective
// group); the platform layer gives each object mode 0660 with that group.
#pragma once

#include "platform/access.h"

namespace xol::locks {

// Fills `descriptor`; false when the historian group named does not resolve.
bool historian_descriptor(platform::SecurityDescriptor* descriptor);

}  // namespace xol::locks
