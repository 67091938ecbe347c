// What the tools say about the instance's objects: which processes hold them,
// and whether the server that published the image is still running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/instance_cleanup.h"

namespace xoltool {

// "pid 812 (xolkey), pid 815 (xolserver)", each process once.
std::string holder_list(const std::vector<xol::platform::ObjectHolder>& holders);

// The holders of the objects that block a clean-up, and the objects that
// cannot be checked, for a one-line message.
std::string blocking_list(const xol::platform::InstanceCleanup& cleanup);

// True when the image was published by a server (its words name its pid)
// that no longer runs: the image is stale.  Sets *server_pid and, in
// *others, the processes still holding the segment (as far as the system
// names them).
bool server_has_ended(const void* image, int32_t* server_pid, std::string* others);

}  // namespace xoltool
