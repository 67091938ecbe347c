// A test hook that sees what the file calls of the platform layer put on the
// way to the storage: each write (file, offset, bytes), each wait for the
// storage (fdatasync, fsync, msync, a folder's fsync), each name made,
// linked, renamed or removed, each size set, and the writable shared mappings
// through which bytes reach a file without a write call.  A power-loss test
// records them and replays the files as a crash could have left them.
//
// The calls are told after they succeeded (a failed one changed nothing),
// except the end of a mapping, which is told before it goes so that its
// bytes can still be read.  With no hook installed each notification is one
// relaxed load.  errno is kept across every notification.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xol::platform {

enum class IoCall {
  kWrite,        // fd, offset, data, count: bytes written
  kSync,         // fd: its data and size are on the storage (fdatasync, fsync)
  kSyncFolder,   // fd: a folder's names are on the storage
  kResize,       // fd, count: the file's size set (ftruncate, posix_fallocate)
  kCreate,       // fd, path: a new file made under that name
  kLink,         // path, target: a second name for the file at path
  kRename,       // path, target: the file at path moved over target
  kUnlink,       // path: the name removed
  kMap,          // fd, data, count: a writable shared mapping of [0, count)
  kUnmap,        // data, count: that mapping is about to go
  kSyncMapping,  // data, count: the mapping's bytes are on the storage (msync)
};

struct IoEvent {
  IoCall call;
  int fd = -1;
  const void* data = nullptr;
  std::int64_t offset = 0;
  std::size_t count = 0;
  const char* path = nullptr;
  const char* target = nullptr;
};

// One hook; nullptr removes it.  The hook runs in the calling thread, inside
// the library's own locks: it must not call the library.
using IoRecordHook = void (*)(const IoEvent& event);
void set_io_record_hook(IoRecordHook hook);

// The notifications, placed at each system call that changes a file.  Each
// one that wraps a call's result returns it unchanged and tells the hook
// only when the call succeeded.
long recorded_write(int fd, const void* data, std::int64_t offset, long written);
void record_sync(int fd);
int recorded_sync(int fd, int result);
void record_folder_sync(int fd);
void record_resize(int fd, std::int64_t size);
void record_create(int fd, const char* path);
int recorded_open(int fd, const char* path, int flags);
int recorded_link(const char* path, const char* target, int result);
int recorded_rename(const char* path, const char* target, int result);
int recorded_unlink(const char* path, int result);
void record_map(int fd, const void* map, std::size_t size);
void record_unmap(const void* map, std::size_t size);
int recorded_sync_mapping(const void* map, std::size_t size, int result);

}  // namespace xol::platform
