// Why a utility could not open the running server's shared memory, in an
// operator's words: no server for this instance, or a server whose objects
// this account may not use, with the group or setting that lets it in.
#pragma once

#include <string>

namespace xoltool {

// The text after "instance '<name>': " for a failed attach with status
// `status`; the status text alone when nothing more is known.
std::string attach_refusal(int status);

}  // namespace xoltool
