// The cluster shared disk.  XOL_SHARED_DISK names its root; unset or empty
// means this machine has no shared disk (result 1, status 1).
#include <cstdlib>
#include <cstring>

#include "vyr.h"

extern "C" int TALXGetSharedDisk(char* root, int32_t* status, char* buffer, int32_t reserved) {
  (void)reserved;
  constexpr std::size_t kCapacity = 1024;
  if (buffer) buffer[0] = '\0';
  if (root) root[0] = '\0';
  const char* value = std::getenv("XOL_SHARED_DISK");
  bool present = value != nullptr && *value != '\0' && root != nullptr;
  if (status) *status = present ? 0 : 1;
  if (!present) return 1;
  std::strncpy(root, value, kCapacity - 1);
  root[kCapacity - 1] = '\0';
  return 0;
}
