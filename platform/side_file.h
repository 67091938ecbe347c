// Files that live beside another file and are shared through a mapping: the
// key files' change journals.  A side file is trusted exactly as far as the
// file it accompanies: whoever may write that file may write it, nobody else.
// It is trusted when it is a regular file of one name reached without a
// symlink, owned by the accompanied file's owner, by root, or by an account
// that may write the accompanied file (that file is group-writable and the
// side file has its group, or that file is writable by every account), and
// writable by nobody else (never by other
// accounts; by its group only when that is the accompanied file's group and
// the group may write that file).  Anything else could have been planted by an
// account that may not change the accompanied file, and is refused.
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
  std::uint32_t mode = 0;   // permission bits
  std::uint32_t links = 0;  // names of the file; 0 once removed
  bool mount_root = false;  // the file is itself mounted here (a bind mount of the file)
};

// fstat of fd.  False (errno set) when fd is not open.
bool file_identity(int fd, FileIdentity* identity);
// The same of the file at `path`, itself when it is a symbolic link.  False
// (errno set) when there is none.
bool path_identity(const std::string& path, FileIdentity* identity);

// What the file system does not reuse with an inode number: the file's birth
// time in nanoseconds since 1970 where the file system keeps one (statx), else
// its inode generation (FS_IOC_GETVERSION), else 0.  Together with device and
// inode it tells a file from a later one that got the same inode number.
std::uint64_t file_birth(int fd);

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
// `initialise` (given its mapping) under a temporary name, with the group and
// permission bits of `like` less write for other accounts (less group write
// too when this account cannot give it `like`'s group), its blocks reserved,
// then linked into place.  The new file reaches the storage before its name
// does and the folder after it, so a power loss never leaves a name whose
// bytes were never written.  Returns the descriptor, or -1 with errno (EPERM
// for a file that is not to be trusted, with the reason in words in `why`:
// whose it is, its mode, and what to do).
using SideFileInit = void (*)(void* mapping, std::size_t size, const void* context);
int open_side_file(const std::string& path, bool writable, bool create, const FileIdentity& like,
                   std::size_t size, SideFileInit initialise, const void* context,
                   std::string* why = nullptr);

// Makes a new side file as open_side_file would and puts it in place of
// whatever is at `path` (rename: a link there is replaced, never followed).
// 0, or -1 with errno.
int replace_side_file(const std::string& path, const FileIdentity& like, std::size_t size,
                      SideFileInit initialise, const void* context);

// A shared mapping of the first `size` bytes of fd; nullptr on failure.
void* map_shared(int fd, std::size_t size, bool writable);
void unmap(void* address, std::size_t size);

// Waits until the mapped bytes are on the storage (msync); 0 or errno.
int sync_mapping(void* address, std::size_t size);
int close_descriptor(int fd);

}  // namespace xol::platform
