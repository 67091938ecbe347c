// Attaching a process to the live historian and detaching it again: the
// message catalogue, the shared configuration segment, the map-table and
// event-queue mutexes, the places of the image's areas, the per-repository
// mutex table and, optionally, the lock-metrics segment.  Each failed step
// undoes the ones before it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/status_codes.h"
#include "segment/repository_views.h"
#include "xolsys.h"

namespace {

// Repositories the mutex table was prepared for at attach.  Detach closes
// that many: the image's count may have changed since, and a larger one
// would walk past the table.
std::int32_t attached_repositories = 0;

void release_views(AttachContext* context) {
  xol::segment::forget_repository_views(context->repositories);
  std::free(context->repositories);
  context->repositories = nullptr;
}

// The steps of an attach, in order; a failed step undoes the ones before it.
enum AttachStep { kSegmentOpen = 1, kMapMutexOpen, kQueueMutexOpen, kViewsMade };

void undo_attach(int done, AttachContext* context, void* view) {
  if (done >= kViewsMade) release_views(context);
  if (done >= kQueueMutexOpen) xol_close_event_queue_mutex();
  if (done >= kMapMutexOpen) xol_close_map_table_mutex();
  if (done >= kSegmentOpen) xol_close_shared_mem(1, &view);
}

}  // namespace

extern "C" XOL_API StatusCode xol_internal_open(AttachContext* context) {
  if (context == nullptr) return kRequiredArgumentMissing;
  xol_load_messages();

  void* view = nullptr;
  int done = 0;
  StatusCode status = xol_open_shared_mem(1, &view);
  if (status == 0) {
    done = kSegmentOpen;
    status = xol_open_map_table_mutex();
  }
  if (status == 0) {
    done = kMapMutexOpen;
    status = xol_open_event_queue_mutex();
  }
  if (status == 0) {
    done = kQueueMutexOpen;
    // 11 when the view array cannot be allocated; an image whose areas do
    // not fit its size is refused as well.
    status = xol_map_to_memory(view, context);
    if (status != 0) context->repositories = nullptr;
  }
  if (status != 0) {
    undo_attach(done, context, view);
    return status;
  }
  const std::int32_t repositories = static_cast<SharedConfigImage*>(view)->header.number_reps;
  if (xol_create_repositories_mutex(1, repositories) != 0) {
    xol_close_repositories_mutex(repositories);
    undo_attach(kViewsMade, context, view);
    return kUnablePrepareRepositoryLocks;
  }
  attached_repositories = repositories;
  // Lock metrics are optional: without the segment the process records nothing.
  OpenXOLLockMetricsSharedMemory();
  return 0;
}

extern "C" XOL_API StatusCode xol_internal_close(void* image, AttachContext* context) {
  if (context != nullptr) release_views(context);
  CloseXOLLockMetricsSharedMemory();

  std::int32_t repositories = attached_repositories;
  if (repositories == 0) {
    // Attached by other means than xol_internal_open: the image tells.
    const void* shown = context != nullptr && context->image != nullptr
                            ? static_cast<const void*>(context->image)
                            : image;
    if (shown != nullptr) {
      repositories = static_cast<const SharedConfigImage*>(shown)->header.number_reps;
    }
  }
  xol_close_repositories_mutex(repositories > 0 ? repositories : 0);
  attached_repositories = 0;

  xol_close_event_queue_mutex();
  xol_close_map_table_mutex();
  void* view = image;
  return xol_close_shared_mem(1, &view);
}

extern "C" XOL_API std::int32_t xol_find_repository(const char* name,
                                                    const AttachContext* context) {
  if (name == nullptr) return -103;
  // The array's own length: the server may have raised the image's count.
  const std::int32_t count = xol::segment::repository_view_count(context);
  const std::size_t length = std::strlen(name);
  for (std::int32_t i = 0; i < count; ++i) {
    const RepositoryRecord* record = context->repositories[i].record;
    // The stored name need not be terminated inside its 16 bytes.
    const std::size_t stored = strnlen(record->name, sizeof record->name);
    if (stored == length && std::memcmp(record->name, name, length) == 0) return i;
  }
  return -103;
}
