// Why the last operation of this thread failed, in words, beyond what its
// status code says: which object was refused and whose it is, whether a key
// file change found no record, could not read or write, or met a damaged
// node.  The library notes a reason where it fails; the tools, which load
// the same platform library, add it to their failure lines.
#pragma once

#include <string>

namespace xol::platform {

void note_reason(const std::string& why);
// The reason noted last on this thread ("" when none), forgotten as it is taken.
std::string take_last_reason();

}  // namespace xol::platform
