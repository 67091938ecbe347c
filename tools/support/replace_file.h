// Replacing a file's contents whole, as collectors of text files expect:
// a new file beside it, renamed over it.
#pragma once

#include <string>

namespace xoltool {

// Writes `text` to a new file in the folder of `path` (created exclusively,
// mode 0644 less the umask) and renames it over `path`.  Only a regular
// file is replaced, or a new one made: a symlink, device, FIFO or folder at
// `path` is refused.  False with the reason in *why.
bool replace_regular_file(const std::string& path, const std::string& text, std::string* why);

}  // namespace xoltool
