// What the system tells about another process, for the tools' status: its
// executable and when it started.
#pragma once

#include <cstdint>
#include <string>

namespace xol::platform {

// The full path of the process's executable; "" when it has ended or the
// system does not show it to this account (another account's process).
std::string process_executable(std::int32_t pid);

// When the process started, in seconds since the epoch; -1 when it has
// ended or cannot be read.
std::int64_t process_start_time(std::int32_t pid);

}  // namespace xol::platform
