#include "platform/named_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/access.h"
#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/last_reason.h"
#include "platform/object_file.h"

namespace xol::platform {

struct NamedMapping {
  int fd;
  std::string posix_name;
};

namespace {

// True when nobody holds the object behind fd (fd itself holds no lock).
bool is_stale(int fd) { return flock_retry(fd, LOCK_EX | LOCK_NB) == 0; }

// Opens the existing object under the instance lock; -1 when there is none
// (a stale one is removed) or access is refused.
int open_live(const std::string& posix_name, InstanceLock& lock) {
  int fd = ::shm_open(posix_name.c_str(), O_RDWR, 0);
  if (fd < 0 && errno != ENOENT) {
    // Something is under the name that cannot be opened (a planted link, a
    // folder, no access): say what, as it blocks the name.
    const int error = errno;
    note_reason(open_problem("/dev/shm" + posix_name, error));
    errno = error;
    return -1;
  }
  if (fd < 0) {
    // Taking the instance lock may have made its lock file just now.
    lock.remove_if_instance_empty();
    return -1;
  }
  if (!object_is_trusted(fd, "/dev/shm" + posix_name)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if (is_stale(fd)) {
    ::shm_unlink(posix_name.c_str());
    ::close(fd);
    lock.remove_if_instance_empty();
    return -1;
  }
  // Only stale checks take the exclusive lock, and they run under the
  // instance lock that we hold: this does not wait.
  if (flock_retry(fd, LOCK_SH) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

NamedMapping* make_handle(int fd, const std::string& posix_name) {
  auto* mapping = new (std::nothrow) NamedMapping{fd, posix_name};
  if (mapping == nullptr) ::close(fd);
  return mapping;
}

}  // namespace

NamedMapping* create_mapping_initialised(const char* name, std::uint64_t size,
                                         const SecurityDescriptor* security, bool* already_existed,
                                         MappingInitialiser initialise, void* context) {
  bool existed = false;
  if (already_existed != nullptr) *already_existed = false;
  std::string posix_name = object_posix_name(name);
  gid_t group;
  if (posix_name.empty() || size == 0 || size > static_cast<std::uint64_t>(INT64_MAX) ||
      !object_group(security, &group)) {
    return nullptr;
  }
  InstanceLock lock;
  if (!lock.held()) return nullptr;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    fd = open_live(posix_name, lock);
    if (fd >= 0) existed = true;  // else it was stale and is gone: create anew
  }
  if (fd < 0) return nullptr;
  if (!existed) {
    bool made = apply_object_access(fd, group) && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (made && initialise != nullptr) {
      void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      made = view != MAP_FAILED;
      if (made) {
        made = initialise(view, context);
        ::munmap(view, size);
      }
    }
    if (!made || flock_retry(fd, LOCK_SH) != 0) {
      ::shm_unlink(posix_name.c_str());
      ::close(fd);
      return nullptr;
    }
  }
  if (already_existed != nullptr) *already_existed = existed;
  return make_handle(fd, posix_name);
}

NamedMapping* create_mapping(const char* name, std::uint64_t size,
                             const SecurityDescriptor* security, bool* already_existed) {
  return create_mapping_initialised(name, size, security, already_existed, nullptr, nullptr);
}

NamedMapping* open_mapping(const char* name) {
  std::string posix_name = object_posix_name(name);
  if (posix_name.empty()) return nullptr;
  InstanceLock lock;
  if (!lock.held()) return nullptr;
  int fd = open_live(posix_name, lock);
  if (fd < 0) return nullptr;
  return make_handle(fd, posix_name);
}

void close_mapping(NamedMapping* mapping) {
  if (mapping == nullptr) return;
  InstanceLock lock;
  // Our descriptor's lock goes with it unless a view of ours still holds the
  // open file description; then the object stays, as a view keeps it alive.
  ::close(mapping->fd);
  if (lock.held()) {
    int probe = ::shm_open(mapping->posix_name.c_str(), O_RDWR, 0);
    if (probe >= 0) {
      if (is_stale(probe)) {
        ::shm_unlink(mapping->posix_name.c_str());
        lock.remove_if_instance_empty();
      }
      ::close(probe);
    }
  }
  delete mapping;
}

void* map_view(NamedMapping* mapping, std::uint64_t offset, std::size_t size) {
  if (mapping == nullptr) return nullptr;
  struct stat st;
  if (::fstat(mapping->fd, &st) != 0) return nullptr;
  std::uint64_t object_size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= object_size) return nullptr;
  if (size == 0) size = static_cast<std::size_t>(object_size - offset);
  if (size > object_size - offset) return nullptr;
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd,
                      static_cast<off_t>(offset));
  return view == MAP_FAILED ? nullptr : view;
}

bool unmap_view(void* view, std::size_t size) {
  if (view == nullptr || size == 0) return false;
  return ::munmap(view, size) == 0;
}

std::uint64_t mapping_size(const NamedMapping* mapping) {
  if (mapping == nullptr) return 0;
  struct stat st;
  if (::fstat(mapping->fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

const char* mapping_name(const NamedMapping* mapping) { return mapping->posix_name.c_str(); }

}  // namespace xol::platform
