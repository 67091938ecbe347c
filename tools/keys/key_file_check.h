// The key-file commands that read a key file whole: the check (`xolkey
// verify`, `xolkeycheck`), the dump and the statistics, of a file set's key
// file or of any file named by --file.
#pragma once

#include "tools/keys/key_file_target.h"
#include "tools/keys/key_file_tasks.h"

namespace xoltool {

// Checks, dumps or describes the key file (task.kind kCheck, kDump or
// kStat).  An attached check or dump of a writable file first completes a
// change a stopped process left; stat, --file and a file open for reading
// only read through it.  Returns the exit code.
int check_or_dump(KeyFileTarget& target, const KeyFileTask& task);

}  // namespace xoltool
