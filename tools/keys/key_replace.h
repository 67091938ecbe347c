// Replacing a key file by a new one, as compaction, restore and a bulk load
// do: the new file is written beside the old one while the old file's write
// lock is held, and renamed over it once whole and on storage.  Other
// processes with the old file open would go on using it, so the tools
// replace a file only while no other process has it open.
#pragma once

#include <string>

#include "platform/file_io.h"

namespace xoltool {

// The other processes that have the key file at `native_path` open, named
// as a sentence's object ("pid 123 (xolkey)"); "" when there are none (or
// they cannot be found).
std::string key_file_holders(const std::string& native_path);

// Puts the new file in place of the key file (written to storage first) and
// removes the old file's journal, which names the old file and would never
// be applied to the new.  false, errno saying why, when the new file cannot
// be put in place.
bool replace_key_file(xol::platform::FileRewrite& rewrite, const std::string& native_path);

}  // namespace xoltool
