// The backup commands (`xolkey backup`, `xolkeycheck --backup`): a live copy
// of a file set's key file while writers go on (tools/keys/key_backup.h), or
// with --compact its records read at once and written compacted.
#pragma once

#include <string>

#include "tools/keys/key_file_target.h"

namespace xoltool {

// Copies the key file to `dest` ("": the backup folder's standard name),
// pausing pause_ms between blocks.  Returns the exit code; fails the tool
// with the reason.
int back_up_key_file(KeyFileTarget& target, const std::string& dest, int pause_ms);

// backup --compact: the records read under the key file's lock (a change a
// stopped process left completed first when the file may be written, else
// read through its journal), then written compacted with no lock held.
int back_up_compacted(KeyFileTarget& target, const std::string& given);

}  // namespace xoltool
