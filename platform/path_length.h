// The length limit of the historian's paths.  Paths live in 256-byte fields
// (the configuration's records, the runtime's buffers), so a path is at most
// 255 characters.  One that is longer is refused with ENAMETOOLONG where it
// is built, never cut: the first 255 characters of a path name another file
// (config.dat cut to "config.da", a data folder cut to a file beside it).
#pragma once

#include <cstddef>
#include <string_view>

namespace xol::platform {

constexpr std::size_t kPathMaxLength = 255;

// Whether `path` has at most kPathMaxLength characters.  When not: errno
// ENAMETOOLONG, and the path with its length noted as the thread's last
// reason (platform/last_reason.h), so the failure can name it.
bool path_fits(std::string_view path);

// Puts `path` into `field` (kPathMaxLength + 1 bytes) when it fits; else the
// field is left empty and path_fits's refusal stands.
bool put_path(char* field, std::string_view path);

}  // namespace xol::platform
