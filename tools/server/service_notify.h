// Telling a service manager how the server is doing: one datagram of
// "KEY=VALUE" lines to the socket NOTIFY_SOCKET names (systemd's notify
// protocol), nothing when it is unset.
#pragma once

#include <string>

namespace xoltool {

// Sends `state` ("READY=1", "STOPPING=1", ...).  False when a socket is named
// but the datagram could not be sent.
bool notify_service(const std::string& state);

}  // namespace xoltool
