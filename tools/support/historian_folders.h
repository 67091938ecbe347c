// Folders the historian's processes share: made for the historian group.
#pragma once

#include <string>

namespace xoltool {

// Makes the missing folders on the way to `folder` (absolute), each setgid
// and read-write for the historian group (2770), so that every account of
// the group can make the files its tools need there (journals, lock files,
// new files that replace others) and those take the group.  Folders that
// exist stay as they are.  0, or the errno of the step that failed.
int make_historian_folders(const std::string& folder);

}  // namespace xoltool
