#include "platform/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/access.h"
#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "platform/object_file.h"

namespace xol::platform {

namespace {

// Where the C library keeps POSIX shared memory; scanned only to find out
// whether an instance still has objects.
constexpr const char* kShmDirectory = "/dev/shm";
// A POSIX shared-memory name is a file name in that folder.
constexpr std::size_t kMaxNameLength = 255;

constexpr std::size_t kMaxInstanceLength = 64;

// Makes the lock file with its final mode and group before it gets its name,
// so that no other account of the group ever finds it still private.  -1
// with errno EEXIST when another process published it first.
int publish_lock_file(const std::string& path, gid_t group) {
  std::string file = std::string(kShmDirectory) + path;
  int fd = ::open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (!apply_object_access(fd, group)) {
      ::close(fd);
      return -1;
    }
    if (::linkat(AT_FDCWD, self, AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    int error = errno;
    ::close(fd);
    errno = error;
    if (error == EEXIST) return -1;
  }
  // Without unnamed files (or /proc): create it under its name and set it at
  // once.
  fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  if (!apply_object_access(fd, group)) {
    ::shm_unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holders keep the instance lock only while they create, open or close an
// object: one held longer is not a historian's, and is not waited for.
constexpr int kLockWaitMilliseconds = 30000;

bool lock_within_bound(int fd, const std::string& path) {
  for (int waited = 0;; waited += 5) {
    if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || waited >= kLockWaitMilliseconds) break;
    ::usleep(5000);
  }
  note_reason("the instance lock file /dev/shm" + path + " has been held for more than " +
              std::to_string(kLockWaitMilliseconds / 1000) + " s");
  return false;
}

}  // namespace

bool instance_name_valid(const char* name) {
  std::size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    const char c = *p;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed || length == kMaxInstanceLength) return false;
  }
  return length > 0;
}

std::string instance_name() {
  const char* value = std::getenv("XOL_INSTANCE");
  if (value == nullptr || *value == '\0') return "default";
  return instance_name_valid(value) ? value : "";
}

std::string object_posix_name(const char* name) {
  if (name == nullptr) return "";
  constexpr const char* kGlobal = "Global\\";
  if (std::strncmp(name, kGlobal, std::strlen(kGlobal)) == 0) name += std::strlen(kGlobal);
  const std::string instance = instance_name();
  if (*name == '\0' || instance.empty()) return "";
  // Backslashes and slashes would make the name a path.
  std::string object;
  for (const char* p = name; *p != '\0'; ++p) {
    object += (*p == '/' || *p == '\\') ? '_' : *p;
  }
  std::string full = "/xol." + instance + "." + object;
  if (full.size() - 1 > kMaxNameLength) return "";
  return full;
}

InstanceLock::InstanceLock() {
  std::string instance = instance_name();
  if (instance.empty()) return;
  path_ = "/xol." + instance;
  prefix_ = "xol." + instance + ".";
  gid_t group;
  if (path_.size() - 1 > kMaxNameLength || !resolve_historian_group(&group)) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::shm_open(path_.c_str(), O_RDWR, 0);
    if (fd < 0 && errno == ENOENT) {
      fd = publish_lock_file(path_, group);
      if (fd < 0 && errno == EEXIST) continue;  // another process was first
    }
    if (fd < 0) {
      if (errno != ENOENT && errno != EEXIST)
        note_reason(open_problem(kShmDirectory + path_, errno));
      return;
    }
    if (!object_is_trusted(fd, "/dev/shm" + path_) || !lock_within_bound(fd, path_)) {
      ::close(fd);
      return;
    }
    // The last holder of the previous lock file may have removed it while we
    // waited: then this lock guards nothing, start again.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      // A lock file made under another group setting gets the current one
      // when it is ours to change.
      if (st.st_uid == ::geteuid() && (st.st_gid != group || (st.st_mode & 07777) != 0660)) {
        apply_object_access(fd, group);
      }
      fd_ = fd;
      owner_ = static_cast<int>(::getpid());
      return;
    }
    ::close(fd);
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Closing drops the flock only with the last descriptor of the open file
  // description, and a child forked while it was held has one.
  if (static_cast<int>(::getpid()) == owner_) flock_retry(fd_, LOCK_UN);
  ::close(fd_);
}

void InstanceLock::remove_if_instance_empty() {
  if (fd_ < 0) return;
  DIR* dir = ::opendir(kShmDirectory);
  if (dir == nullptr) return;
  bool empty = true;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix_.c_str(), prefix_.size()) != 0) continue;
    // Objects left by holders that died are swept on the way: nobody holds
    // them, so nobody can reach them any more.
    std::string name = std::string("/") + entry->d_name;
    int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0 && flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
      ::shm_unlink(name.c_str());
    } else {
      empty = false;
    }
    if (fd >= 0) ::close(fd);
  }
  ::closedir(dir);
  if (empty) ::shm_unlink(path_.c_str());
}

}  // namespace xol::platform
