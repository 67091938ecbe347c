// The key-file commands that put a new file in place of a file set's key
// file (`xolkey compact`, `xolkey restore`; `xolkeycheck --compact`,
// `--restore`).  They run only while no other process has the file open,
// and hold its write lock until the new file is in place.
#pragma once

#include <string>

#include "tools/keys/key_file_target.h"

namespace xoltool {

// Rewrites the key file with full nodes: the records read are the records
// written.  Returns the exit code; fails the tool with the reason.
int compact_key_file(KeyFileTarget& target);

// Puts a checked copy (sound, no change of it waiting in a journal) in
// place of the key file.  Returns the exit code; fails the tool with the
// reason.
int restore_key_file(KeyFileTarget& target, const std::string& source);

}  // namespace xoltool
