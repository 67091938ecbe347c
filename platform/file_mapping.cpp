#include "platform/file_mapping.h"

#include <sys/mman.h>

#include <cstdint>

namespace xol::platform {

bool extend_mapping(const void* map, std::size_t length, int fd, std::size_t new_length) {
  if (new_length <= length) return true;
  void* want = const_cast<char*>(static_cast<const char*>(map)) + length;
  // MAP_FIXED_NOREPLACE never replaces a mapping already there; a kernel
  // that does not know it takes the address as a hint only.
  void* got = ::mmap(want, new_length - length, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd,
                     static_cast<off_t>(length));
  if (got == MAP_FAILED) return false;
  if (got != want) {
    ::munmap(got, new_length - length);
    return false;
  }
  return true;
}

}  // namespace xol::platform
