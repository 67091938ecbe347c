// Scratch files that never appear under a name: a load's sorted runs.  A
// process killed at any moment leaves nothing behind, as the file has no name
// to find it by; its blocks go back when the last descriptor closes.
#pragma once

#include <string>

namespace xol::platform {

// A new file in `folder`, read-write for this account alone, with no name
// (O_TMPFILE; where the file system lacks it, a file made exclusively and
// removed at once).  -1 with errno on failure.
int open_unnamed_file(const std::string& folder);

}  // namespace xol::platform
