#include "platform/side_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/io_record.h"
#include "platform/process.h"
#include "platform/temporaries.h"

namespace xol::platform {
namespace {

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// A refused journal in words: whose it is, its mode, what is wrong, and what
// to do about it.
std::string refusal(const std::string& path, const struct stat& st, const FileIdentity& like,
                    const std::string& wrong) {
  return "the journal " + path + " (owner uid " + std::to_string(st.st_uid) + ", group " +
         std::to_string(st.st_gid) + ", mode " + octal(st.st_mode) + ") is refused: " + wrong +
         "; a journal is a regular file owned by the key file's owner (uid " +
         std::to_string(like.owner) + "), root or a writer of the key file's group (" +
         std::to_string(like.group) +
         "), readable by whoever reads the key file and writable by nobody else; find out who "
         "made it, then remove it (the next change makes a new one) or give it the key file's "
         "owner, group and mode less write for others";
}

// Empty when the side file open as fd is to be trusted beside the file
// `like`; otherwise what is wrong with it and what to do, in words.
std::string distrust(int fd, const std::string& path, const FileIdentity& like, std::size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path + ": " + std::strerror(errno);
  const bool group_writer = (like.mode & S_IWGRP) != 0 && st.st_gid == like.group;
  std::string wrong;
  if (!S_ISREG(st.st_mode)) {
    wrong = "it is not a regular file";
  } else if (st.st_nlink != 1) {
    wrong = "it has " + std::to_string(st.st_nlink) + " names (a hard link)";
  } else if ((st.st_mode & S_IWOTH) != 0) {
    wrong = "other accounts may write it";
  } else if ((st.st_mode & S_IWGRP) != 0 && !group_writer) {
    wrong = "its group may write it but may not write the key file";
  } else if (st.st_uid != like.owner && st.st_uid != 0 && !group_writer &&
             (like.mode & S_IWOTH) == 0) {
    // (A key file that every account may write trusts every account.)
    wrong = "its owner may not write the key file";
  } else if (st.st_size < static_cast<off_t>(size)) {
    wrong = "it is cut short (" + std::to_string(st.st_size) + " bytes)";
  } else {
    return {};
  }
  return refusal(path, st, like, "it is not trusted: " + wrong);
}

int open_existing(const std::string& path, bool writable, const FileIdentity& like,
                  std::size_t size, std::string* why) {
  int fd = ::open(path.c_str(),
                  (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr && errno != ENOENT) {
      const int saved = errno;
      struct stat st {};
      const std::string wrong =
          saved == ELOOP ? std::string("it is a symbolic link") : std::strerror(saved);
      *why = ::lstat(path.c_str(), &st) == 0
                 ? refusal(path, st, like, "it cannot be opened: " + wrong)
                 : "the journal " + path + " cannot be opened: " + wrong;
      errno = saved;
    }
    return -1;
  }
  std::string wrong = distrust(fd, path, like, size);
  if (!wrong.empty()) {
    ::close(fd);
    if (why != nullptr) *why = wrong;
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The permission bits a new side file of `like` gets, given whether it got
// like's group.
mode_t side_file_mode(const FileIdentity& like, bool has_group) {
  mode_t mode = static_cast<mode_t>(like.mode) & 0666 & ~mode_t{S_IWOTH};
  if (!has_group) mode &= ~mode_t{S_IWGRP};
  return mode;
}

// Makes the whole file under a temporary name, then links it into place (or,
// with `replace`, renames it over what is there), so nobody ever opens a
// side file that is only half made.
int create_whole(const std::string& path, const FileIdentity& like, std::size_t size,
                 SideFileInit initialise, const void* context, bool replace) {
  // Named as every temporary of the library is (platform/file_io.h), so a
  // killed maker's leftover goes with the next side file made here.
  remove_dead_temporaries(path);
  std::string name;
  const int fd = make_temporary(path, &name);  // 0600, made exclusively, held
  if (fd < 0) return -1;
  record_create(fd, name.c_str());
  const char* temp = name.c_str();
  const bool has_group = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group)) == 0;
  bool ok = ::fchmod(fd, side_file_mode(like, has_group)) == 0;
  // Reserved blocks: a store into the mapping can then never meet a full disk.
  if (ok) ok = (errno = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) == 0;
  if (ok) record_resize(fd, static_cast<std::int64_t>(size));
  if (ok) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = map != MAP_FAILED;
    if (ok) {
      record_map(fd, map, size);
      initialise(map, size, context);
      record_unmap(map, size);
      ::munmap(map, size);
    }
  }
  // A journal is born rarely: its bytes go to the storage before its name,
  // and the folder's entry after, in every mode.  It takes its name by a
  // rename that replaces nothing (where the file system has one), so no
  // crash leaves it with the temporary's name as a second one.
  if (ok) ok = recorded_sync(fd, ::fsync(fd)) == 0;
  bool linked = false, renamed = false;
  if (ok && replace) {
    ok = linked = renamed = recorded_rename(temp, path.c_str(), ::rename(temp, path.c_str())) == 0;
  } else if (ok) {
    int rc = ::renameat2(AT_FDCWD, temp, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc == 0) {
      recorded_rename(temp, path.c_str(), rc);
      renamed = true;
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      rc = recorded_link(temp, path.c_str(), ::link(temp, path.c_str()));
    }
    linked = rc == 0;
    ok = linked || errno == EEXIST;
  }
  int saved = errno;
  if (!renamed) recorded_unlink(temp, ::unlink(temp));
  ::close(fd);
  if (linked && sync_folder_of(path) != 0) {
    saved = errno;
    ok = false;
  }
  errno = saved;
  return ok ? 0 : -1;
}

// statx of the descriptor itself.  From Linux 6.11 on the path may be NULL,
// which spares the kernel copying and looking up "" on each call (a tenth of
// the call, which every key-file operation makes); older kernels refuse NULL
// with EFAULT, and are then asked with "" from the first refusal on.
int statx_of(int fd, unsigned mask, struct statx* st) {
  static std::atomic<bool> null_path{true};
  if (null_path.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_statx, fd, nullptr, AT_EMPTY_PATH, mask, st) == 0) return 0;
    if (errno != EFAULT) return -1;
    null_path.store(false, std::memory_order_relaxed);
  }
  return ::statx(fd, "", AT_EMPTY_PATH, mask, st);
}

// statx without the time stamps: asking for them makes the kernel give the
// file's next write a fine-grained time stamp, and so an inode update on
// every write.
constexpr unsigned kIdentityMask =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;

void fill_identity(const struct statx& st, FileIdentity* identity) {
  identity->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  identity->inode = st.stx_ino;
  identity->size = static_cast<std::int64_t>(st.stx_size);
  identity->owner = st.stx_uid;
  identity->group = st.stx_gid;
  identity->mode = st.stx_mode & 07777;
  identity->links = st.stx_nlink;
  identity->mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

bool path_identity(const std::string& path, FileIdentity* identity) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kIdentityMask, &st) != 0) return false;
  fill_identity(st, identity);
  return true;
}

bool file_identity(int fd, FileIdentity* identity) {
  struct statx st {};
  if (statx_of(fd, kIdentityMask, &st) != 0) return false;
  fill_identity(st, identity);
  return true;
}

std::uint64_t file_birth(int fd) {
  struct statx st {};
  if (statx_of(fd, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0)
    return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
    return static_cast<std::uint32_t>(generation);
  return 0;
}

bool mapping_is_coherent(int fd) {
  // Local file systems only, whose page cache every writer goes through:
  // ext2/3/4, XFS, Btrfs, tmpfs, ramfs, F2FS, ZFS, bcachefs, JFS, ReiserFS,
  // NILFS and overlayfs (whose mappings are of the file underneath).  Any
  // other (network, cluster, FUSE) may hold writes of other hosts that a
  // mapping does not see.
  static constexpr unsigned long kLocal[] = {
      EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,      BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
      RAMFS_MAGIC,      F2FS_SUPER_MAGIC,     0x2FC12FC1,        0xCA451A4E,
      0x3153464A,       REISERFS_SUPER_MAGIC, NILFS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC};
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  for (unsigned long type : kLocal)
    if (static_cast<unsigned long>(fs.f_type) == type) return true;
  return false;
}

int pin_file(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::open(link, O_PATH | O_CLOEXEC);
}

std::string descriptor_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return {};
  target[n] = '\0';
  std::string path(target, static_cast<std::size_t>(n));
  static constexpr char kRemoved[] = " (deleted)";
  const std::size_t tail = sizeof kRemoved - 1;
  if (path.size() > tail && path.compare(path.size() - tail, tail, kRemoved) == 0) {
    // Removed, or a name that really ends so: only a stat can tell.
    struct stat by_path {
    }, by_fd{};
    if (::stat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0 ||
        by_path.st_ino != by_fd.st_ino || by_path.st_dev != by_fd.st_dev)
      return {};
  }
  return path;
}

int open_side_file(const std::string& path, bool writable, bool create, const FileIdentity& like,
                   std::size_t size, SideFileInit initialise, const void* context,
                   std::string* why) {
  int fd = open_existing(path, writable, like, size, why);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (create_whole(path, like, size, initialise, context, false) != 0) {
    if (why != nullptr) {
      const int saved = errno;
      *why = "the journal " + path + " cannot be made: " + std::strerror(saved);
      errno = saved;
    }
    return -1;
  }
  return open_existing(path, writable, like, size, why);
}

int replace_side_file(const std::string& path, const FileIdentity& like, std::size_t size,
                      SideFileInit initialise, const void* context) {
  return create_whole(path, like, size, initialise, context, true);
}

void* map_shared(int fd, std::size_t size, bool writable) {
  void* map =
      ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (writable && map != MAP_FAILED) record_map(fd, map, size);
  return map == MAP_FAILED ? nullptr : map;
}

void unmap(void* address, std::size_t size) {
  if (address != nullptr) record_unmap(address, size);
  if (address != nullptr) ::munmap(address, size);
}

int sync_mapping(void* address, std::size_t size) {
  // msync wants a page-aligned start.
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(address) & (page - 1);
  void* start = static_cast<char*>(address) - into_page;
  return recorded_sync_mapping(address, size,
                               ::msync(start, size + into_page, MS_SYNC) == 0 ? 0 : errno);
}

int close_descriptor(int fd) { return ::close(fd); }

}  // namespace xol::platform
