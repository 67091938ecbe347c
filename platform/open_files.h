// Which processes have a file open: for the tools that replace a key file
// and must not do it under a process that still reads or writes the old one.
#pragma once

#include <string>
#include <vector>

#include "platform/instance_cleanup.h"

namespace xol::platform {

// The other processes with a descriptor (of any kind, O_PATH included) or a
// mapping of the file at `path`, found through /proc.  false when the file
// cannot be examined.  Processes of other accounts are seen only as far as
// the system lets this one look (root sees them all).
bool processes_with_file_open(const std::string& path, std::vector<ObjectHolder>* holders);

}  // namespace xol::platform
