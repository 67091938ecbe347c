#include "platform/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/access.h"

namespace xol::platform {

namespace {

// Where the C library keeps POSIX shared memory; scanned only to find out
// whether an instance still has objects.
constexpr const char* kShmDirectory = "/dev/shm";
// A POSIX shared-memory name is a file name in that folder.
constexpr std::size_t kMaxNameLength = 255;

std::string sanitise(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c == '/' || c == '.' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  }
  return out;
}

int lock_fd(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

std::string instance_name() {
  const char* value = std::getenv("XOL_INSTANCE");
  if (value == nullptr || *value == '\0') return "default";
  return sanitise(value);
}

std::string object_posix_name(const char* name) {
  if (name == nullptr) return "";
  constexpr const char* kGlobal = "Global\\";
  if (std::strncmp(name, kGlobal, std::strlen(kGlobal)) == 0) name += std::strlen(kGlobal);
  if (*name == '\0') return "";
  // Backslashes and slashes would make the name a path.
  std::string object;
  for (const char* p = name; *p != '\0'; ++p) {
    object += (*p == '/' || *p == '\\') ? '_' : *p;
  }
  std::string full = "/xol." + instance_name() + "." + object;
  if (full.size() - 1 > kMaxNameLength) return "";
  return full;
}

InstanceLock::InstanceLock() {
  std::string instance = instance_name();
  path_ = "/xol." + instance;
  prefix_ = "xol." + instance + ".";
  gid_t group;
  if (path_.size() - 1 > kMaxNameLength || !resolve_historian_group(&group)) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool created = true;
    int fd = ::shm_open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::shm_open(path_.c_str(), O_RDWR, 0);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
    }
    if (fd < 0) return;
    if (created && !apply_object_access(fd, group)) {
      ::shm_unlink(path_.c_str());
      ::close(fd);
      return;
    }
    if (lock_fd(fd) != 0) {
      ::close(fd);
      return;
    }
    // The last holder of the previous lock file may have removed it while we
    // waited: then this lock guards nothing, start again.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

void InstanceLock::remove_if_instance_empty() {
  if (fd_ < 0) return;
  DIR* dir = ::opendir(kShmDirectory);
  if (dir == nullptr) return;
  bool empty = true;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix_.c_str(), prefix_.size()) == 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (empty) ::shm_unlink(path_.c_str());
}

}  // namespace xol::platform
