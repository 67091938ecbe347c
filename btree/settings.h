// The environment's settings of the key-file code.
#pragma once

#include <cstdlib>
#include <cstring>

namespace xol::btree {

// Whether the environment variable `name` is "1" (read anew each call).
inline bool setting_is_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Whether key-file changes wait for the storage (fsync ordering) so that a
// power loss is covered too: XOL_KEY_FILE_SYNC=1 in the environment.
inline bool sync_writes() {
  static const bool on = setting_is_on("XOL_KEY_FILE_SYNC");
  return on;
}

}  // namespace xol::btree
