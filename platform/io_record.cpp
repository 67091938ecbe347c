/*
 * Reports file changes to one process-wide hook as IoEvent records. The recording functions change
 * no file themselves: they build an event and hand it to tell, which runs the hook synchronously
 * in the caller's thread. Events carry the caller's own pointers, so a hook that needs a path or
 * the written bytes later must copy them before it returns.
 */
#include "platform/io_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace xol::platform {
namespace {

std::atomic<IoRecordHook> record_hook{nullptr};

void tell(const IoEvent& event) {
  // Loaded once, so the null test and the call use the same pointer even if another thread removes
  // the hook in between. A hook can therefore still be entered just after its removal.
  IoRecordHook hook = record_hook.load(std::memory_order_relaxed);
  if (hook == nullptr) return;
  const int saved = errno;
  hook(event);
  errno = saved;
}

bool hooked() { return record_hook.load(std::memory_order_relaxed) != nullptr; }

}  // namespace

void set_io_record_hook(IoRecordHook hook) { record_hook.store(hook); }

long recorded_write(int fd, const void* data, std::int64_t offset, long written) {
  // Testing for a hook here spares the lseek below when nobody listens.
  if (written <= 0 || !hooked()) return written;
  if (offset < 0) {
    // A plain write: it ended at the descriptor's offset.
    const int saved = errno;
    // The start is the end minus the bytes written: 20 bytes that leave the descriptor at 120
    // began at 100. This holds only while nothing else has moved the offset since the write.
    offset = ::lseek(fd, 0, SEEK_CUR) - written;
    errno = saved;
  }
  tell({IoCall::kWrite, fd, data, offset, static_cast<std::size_t>(written), nullptr, nullptr});
  return written;
}

void record_sync(int fd) { tell({IoCall::kSync, fd}); }

int recorded_sync(int fd, int result) {
  if (result == 0) record_sync(fd);
  return result;
}

void record_folder_sync(int fd) { tell({IoCall::kSyncFolder, fd}); }

void record_resize(int fd, std::int64_t size) {
  tell({IoCall::kResize, fd, nullptr, 0, static_cast<std::size_t>(size), nullptr, nullptr});
}

void record_create(int fd, const char* path) {
  tell({IoCall::kCreate, fd, nullptr, 0, 0, path, nullptr});
}

int recorded_open(int fd, const char* path, int flags) {
  if (fd < 0 || (flags & O_CREAT) == 0 || !hooked()) return fd;
  record_create(fd, path);
  if ((flags & O_TRUNC) != 0) record_resize(fd, 0);
  return fd;
}

int recorded_link(const char* path, const char* target, int result) {
  if (result == 0) tell({IoCall::kLink, -1, nullptr, 0, 0, path, target});
  return result;
}

int recorded_rename(const char* path, const char* target, int result) {
  if (result == 0) tell({IoCall::kRename, -1, nullptr, 0, 0, path, target});
  return result;
}

int recorded_unlink(const char* path, int result) {
  if (result == 0) tell({IoCall::kUnlink, -1, nullptr, 0, 0, path, nullptr});
  return result;
}

void record_map(int fd, const void* map, std::size_t size) {
  tell({IoCall::kMap, fd, map, 0, size, nullptr, nullptr});
}

// The event has no descriptor, so a hook pairs it with its kMap event by address.
void record_unmap(const void* map, std::size_t size) {
  tell({IoCall::kUnmap, -1, map, 0, size, nullptr, nullptr});
}

int recorded_sync_mapping(const void* map, std::size_t size, int result) {
  if (result == 0) tell({IoCall::kSyncMapping, -1, map, 0, size, nullptr, nullptr});
  return result;
}

}  // namespace xol::platform
