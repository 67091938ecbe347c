// Files that live beside another file and are shared through a mapping: the
// key files' change journals.  The library never trusts such a file unless it
// is a regular file reached without a symlink, owned by this account, by root
// or by the owner of the file it accompanies, and not writable by other
// accounts: otherwise another account could plant one that is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xol::platform {

// What fstat tells of an open file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t links = 0;  // names of the file; 0 once removed
};

// fstat of fd.  False (errno set) when fd is not open.
bool file_identity(int fd, FileIdentity* identity);

// Whether a shared mapping of fd sees every write to the file at once, also
// those of other hosts: true only on the local file systems known to share
// one page cache among all writers (ext4, XFS, Btrfs, tmpfs and a few more).
bool mapping_is_coherent(int fd);

// The path fd was opened by, from /proc/self/fd; empty when the file no
// longer has a name (removed) or the path is unknown.
std::string descriptor_path(int fd);

// A descriptor that keeps the file open as fd alive (O_PATH: no access, no
// share in fd's locks), so its device and inode cannot name another file
// while it is held.  -1 with errno on failure.
int pin_file(int fd);

// A side file of `size` bytes at `path`, opened read-write (or read-only when
// `writable` is false) without following a symlink.  When `create` is set and
// there is none, one is made whole before it appears: written through
// `initialise` (given its mapping) under a temporary name, with the owner's
// group and permission bits of `like` (never writable by other accounts),
// its blocks reserved, then linked into place.  Returns the descriptor, or -1
// with errno (EPERM for a file that is not to be trusted).
using SideFileInit = void (*)(void* mapping, std::size_t size, const void* context);
int open_side_file(const std::string& path, bool writable, bool create, const FileIdentity& like,
                   std::size_t size, SideFileInit initialise, const void* context);

// A shared mapping of the first `size` bytes of fd; nullptr on failure.
void* map_shared(int fd, std::size_t size, bool writable);
void unmap(void* address, std::size_t size);

// Waits until the mapped bytes are on the storage (msync); 0 or errno.
int sync_mapping(void* address, std::size_t size);
int close_descriptor(int fd);

}  // namespace xol::platform
