// The shared configuration segment "Global\XOLSharedMemory": the history
// server creates it and fills the image; every other historian process opens
// it and maps a view.  A process holds at most one handle to it.
#include "segment/shared_segment.h"

#include <cstddef>
#include <cstring>

#include "common/status_codes.h"
#include "locks/security_attributes.h"
#include "platform/access.h"
#include "platform/named_mapping.h"
#include "xolsys.h"

namespace xol::segment {
namespace {

constexpr const char* kSegmentName = "Global\\XOLSharedMemory";
constexpr std::uint32_t kHeaderSize = sizeof(SharedConfigHeader);
static_assert(kHeaderSize == 84);
static_assert(offsetof(SharedConfigHeader, number_reps) == 16);
static_assert(offsetof(SharedConfigHeader, default_rep) == 20);
static_assert(offsetof(SharedConfigHeader, image_size) == 24);
static_assert(offsetof(SharedConfigHeader, map_slots) == 28);
static_assert(offsetof(SharedConfigHeader, map_data_size) == 32);

// Process-wide, set up and torn down by the thread that attaches.
platform::NamedMapping* g_handle = nullptr;
std::uint32_t g_size = 0;
// The last view mapped here, so that the layout computation knows its end.
const void* g_last_view = nullptr;

void forget_handle() {
  platform::close_mapping(g_handle);
  g_handle = nullptr;
  g_size = 0;
  g_last_view = nullptr;
}

// Reads image_size from the header through a view of its 84 bytes; the size
// stays 0 when that view cannot be mapped.
void probe_size() {
  void* header = platform::map_view(g_handle, 0, kHeaderSize);
  if (header == nullptr) return;
  std::memcpy(&g_size, static_cast<const char*>(header) + offsetof(SharedConfigHeader, image_size),
              sizeof g_size);
  platform::unmap_view(header, kHeaderSize);
}

// A view of g_size bytes (the whole object when the size is unknown, and the
// size is then learned from the object).  nullptr on failure.
void* map_segment() {
  if (g_size == 0) {
    std::uint64_t whole = platform::mapping_size(g_handle);
    if (whole == 0 || whole > UINT32_MAX) return nullptr;
    g_size = static_cast<std::uint32_t>(whole);
  }
  void* view = TALXMapViewOfFileEx(g_handle, 2, 0, 0, g_size);
  if (view != nullptr) g_last_view = view;
  return view;
}

bool unmap_segment(void* view) {
  if (!platform::unmap_view(view, g_size)) return false;
  if (view == g_last_view) g_last_view = nullptr;
  return true;
}

}  // namespace

std::uint32_t mapped_segment_view_size(const void* view) {
  return view != nullptr && view == g_last_view ? g_size : 0;
}

}  // namespace xol::segment

using namespace xol::segment;

extern "C" {

XOL_API StatusCode xol_create_shared_mem(int16_t map_now, uint32_t size, void** view) {
  if (size == 0 || view == nullptr) return kRequiredArgumentMissing;
  if (g_handle != nullptr) return kSharedMemoryAlreadyExistsAlreadyHeld;
  *view = nullptr;
  xol::platform::SecurityDescriptor security;
  if (!xol::locks::historian_descriptor(&security)) return kUnableBuildAccessListHistorianGroup;
  bool existed = false;
  g_handle = xol::platform::create_mapping(kSegmentName, size, &security, &existed);
  if (g_handle == nullptr) return kUnableCreateSharedMemory;
  if (existed) {
    forget_handle();
    return kSharedMemoryAlreadyExistsAlreadyHeld;
  }
  g_size = size;
  if (map_now == 1) {
    *view = map_segment();
    if (*view == nullptr) {
      forget_handle();
      return kUnableMapViewSharedMemory;
    }
  }
  return 0;
}

XOL_API StatusCode xol_open_shared_mem(int16_t map_now, void** view) {
  if (view == nullptr) return kRequiredArgumentMissing;
  if (g_handle != nullptr) return kProcessAlreadyHoldsSharedMemoryHandle;
  *view = nullptr;
  g_handle = xol::platform::open_mapping(kSegmentName);
  if (g_handle == nullptr) return kUnableOpenSharedMemoryHistoryServer;
  if (map_now == 1) {
    if (g_size == 0) probe_size();
    *view = map_segment();
    if (*view == nullptr) {
      forget_handle();
      return kUnableMapViewSharedMemory;
    }
  }
  return 0;
}

XOL_API StatusCode xol_map_shared_mem(void** view) {
  if (view == nullptr) return kRequiredArgumentMissing;
  if (g_handle == nullptr) {
    *view = nullptr;
    return kProcessHoldsNoSharedMemoryHandle;
  }
  if (g_size == 0) probe_size();
  *view = map_segment();
  return *view == nullptr ? kUnableMapViewSharedMemory : 0;
}

XOL_API StatusCode xol_unmap_shared_mem(void** view) {
  if (view == nullptr) return kRequiredArgumentMissing;
  if (*view == nullptr) return kSharedMemoryViewNull;
  if (g_handle == nullptr) {
    *view = nullptr;
    return kProcessHoldsNoSharedMemoryHandle;
  }
  if (!unmap_segment(*view)) return kUnableUnmapViewSharedMemory;
  *view = nullptr;
  return 0;
}

XOL_API StatusCode xol_close_shared_mem(int16_t unmap_first, void** view) {
  if (view == nullptr) return kRequiredArgumentMissing;
  if (g_handle == nullptr) {
    *view = nullptr;
    return kProcessHoldsNoSharedMemoryHandle;
  }
  if (unmap_first == 1) {
    if (*view == nullptr) return kSharedMemoryViewNull;
    if (!unmap_segment(*view)) {
      forget_handle();
      return kUnableUnmapViewSharedMemory;
    }
    *view = nullptr;
  }
  forget_handle();
  return 0;
}

}  // extern "C"
