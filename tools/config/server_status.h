// xolconfig status: the running server of the instance (pid, since when),
// the processes attached to its image (pid, executable, since), and each
// repository with its file sets: key-file sizes, journal states and a
// backup in progress.  Reads only: key files and journals are opened for
// reading at most, and nothing is made.
#pragma once

#include "tools/support/tool_support.h"

namespace xoltool {

// Text, or with `json` one JSON object, on standard output; -r limits the
// repositories to one.
int print_status(const SplitArgs& args, bool json);

}  // namespace xoltool
