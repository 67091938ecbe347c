// Damaged key files: any bytes as a key file, then every operation and the
// checker on it.  Nothing may read or write outside its buffers, loop, or
// recurse without bound.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "btree/checker.h"
#include "vyr.h"
#include "xolsys.h"

namespace {

// The descriptor is made on the first call and kept for the whole process, so later inputs reuse
// the same open file.
int key_file() {
  static int fd = -1;
  if (fd < 0) {
    std::string path = (std::filesystem::temp_directory_path() / "xolkeyfuzz.XXXXXX").string();
    int made = ::mkstemp(path.data());
    if (made < 0) std::abort();
    ::close(made);
    // mkstemp only reserves a unique name; the file is reopened here because libvyr tracks a seek
    // position for each descriptor it opens.
    fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    ::unlink(path.c_str());
  }
  return fd;
}

KeyRecord key_from(const std::uint8_t* data, std::size_t size, std::size_t at) {
  KeyRecord k{};
  // The modulus counts the possible start positions, so the copy stays inside the input: with 100
  // bytes, at 111 gives 111 % 65 = 46, bytes 46 to 81. Under 36 bytes the key stays zero.
  if (size >= sizeof k) std::memcpy(&k, data + (at % (size - sizeof k + 1)), sizeof k);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > std::size_t{256} * 1024) return 0;
  const int fd = key_file();
  // Without this, a shorter input would keep the tail of the previous one.
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  for (std::size_t round = 0; round < 4; ++round) {
    KeyRecord k = key_from(data, size, round * 37);
    KeyRecord got;
    xol_btree_search(fd, k.id, &k.start, &got);
    xol_btree_search_end(fd, k.id, &k.start, &got);
    xol_btree_last_search(fd, k.id, &got);
    switch (round) {
      case 0:
        xol_btree_insert(fd, &k);
        break;
      case 1:
        xol_btree_update(fd, &k, &k);
        break;
      default:
        xol_btree_delete(fd, &k);
        break;
    }
  }
  // The result is ignored, as damage is expected here; only a crash or a hang counts.
  xol::btree::check_key_file(fd);
  return 0;
}
