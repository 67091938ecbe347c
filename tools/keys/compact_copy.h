// Key files written compacted: the tree of a file's records with full nodes
// (the library's tree builder), in place of the file (`xolkey compact`) or
// as a copy elsewhere (`xolkey backup --compact DEST`, as `mdb_copy -c`
// does).  Part of xolkeycheck alone: the builder is internal to the library.
#pragma once

#include <string>
#include <vector>

#include "xolsys.h"

namespace xoltool {

// Writes the tree of `records` (in key order) into the empty file open on
// fd, drawing the progress when wanted.  False with errno when a write
// fails.
bool write_compacted(int fd, const std::vector<KeyRecord>& records);

// Writes the records of the key file open on key_fd, read from it as one
// state of the file, compacted into a new file beside dest (created
// exclusively, given the key file's group and mode), written to storage and
// renamed over dest.  True with the closing line in *message, false with
// the reason; nothing partial is ever at dest.
bool write_compacted_copy(int key_fd, const std::vector<KeyRecord>& records,
                          const std::string& dest, std::string* message);

}  // namespace xoltool
