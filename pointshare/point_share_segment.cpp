// The point-share segment "Global\XOLPointShareMemory": create, open, map,
// unmap and close.
//
// One process creates the segment with its counts; the others open it.  The
// process holds one handle and the recorded size (pointshare/process_share.h);
// views are the caller's, each in a pointer variable the caller passes by
// address.  A process that opened the segment learns its size the first time
// it maps a view, from a temporary view of the 52-byte header.
#include <climits>
#include <cstdint>

#include "platform/access.h"
#include "platform/named_mapping.h"
#include "pointshare/process_share.h"
#include "pointshare/share_image.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::pointshare {
namespace {

constexpr const char* kSegmentName = "Global\\XOLPointShareMemory";
constexpr std::int32_t kWriteAccess = 2;

void forget_handle() {
  ProcessShare& state = process_share();
  if (state.handle != nullptr) xol::platform::close_mapping(state.handle);
  state.handle = nullptr;
  state.size = 0;
}

// Learns the segment's size from its header when it is not known yet.  A
// header that cannot be mapped, or that holds less than a header's size,
// leaves the size unknown (0), and the view then spans the whole object.
void probe_size() {
  ProcessShare& state = process_share();
  if (state.size != 0) return;
  void* header = xol::platform::map_view(state.handle, 0, sizeof(PointShareHeader));
  if (header == nullptr) return;
  std::int32_t size = static_cast<PointShareHeader*>(header)->segment_size;
  xol::platform::unmap_view(header, sizeof(PointShareHeader));
  if (size >= static_cast<std::int32_t>(sizeof(PointShareHeader))) {
    state.size = static_cast<std::uint32_t>(size);
  }
}

// The bytes of one view: the recorded size, or the whole object while the
// size is unknown (such a view spans the whole object).
std::size_t view_bytes() {
  const ProcessShare& state = process_share();
  return state.size != 0 ? state.size
                         : static_cast<std::size_t>(xol::platform::mapping_size(state.handle));
}

void* map_full_view() {
  ProcessShare& state = process_share();
  probe_size();
  return TALXMapViewOfFileEx(state.handle, kWriteAccess, 0, 0, state.size);
}

}  // namespace

StatusCode create_point_share(std::int16_t keep, std::int32_t set_count, std::int32_t entry_count,
                              void** view) {
  // Negative counts, and counts whose size does not fit the 32-bit
  // segment_size word, are refused like a count of 0.
  std::int64_t size = share_size(set_count, entry_count);
  if (set_count <= 0 || entry_count <= 0 || view == nullptr || size > INT32_MAX) {
    return kMissingArgument;
  }
  ProcessShare& state = process_share();
  if (state.handle != nullptr) return kExists;
  *view = nullptr;

  SecurityAttributes attributes{};
  if (StatusCode status = xol_create_sec_attr(&attributes); status != 0) return status;
  bool existed = false;
  xol::platform::NamedMapping* handle = xol::platform::create_mapping(
      kSegmentName, static_cast<std::uint64_t>(size),
      static_cast<const xol::platform::SecurityDescriptor*>(attributes.lpSecurityDescriptor),
      &existed);
  xol_free_sec_attr(&attributes);
  if (handle == nullptr) {
    state.size = 0;
    return kCreateFailed;
  }
  if (existed) {
    xol::platform::close_mapping(handle);
    state.size = 0;
    return kExists;
  }
  state.handle = handle;
  state.size = static_cast<std::uint32_t>(size);
  void* mapped = TALXMapViewOfFileEx(handle, kWriteAccess, 0, 0, state.size);
  if (mapped == nullptr) {
    forget_handle();
    return kMapFailed;
  }
  Timestamp now;
  vyr_get_time(&now);
  initialise_share(mapped, set_count, entry_count, now);
  if (keep == 0) {
    // The caller keeps no view; its pointer is cleared rather than left
    // holding the address of a released view.
    xol::platform::unmap_view(mapped, state.size);
    return 0;
  }
  *view = mapped;
  return 0;
}

StatusCode open_point_share(std::int16_t map, void** view) {
  if (view == nullptr) return kMissingArgument;
  ProcessShare& state = process_share();
  if (state.handle != nullptr) return kAlreadyOpen;
  *view = nullptr;
  state.handle = xol::platform::open_mapping(kSegmentName);
  if (state.handle == nullptr) {
    state.size = 0;
    return kOpenFailed;
  }
  if (map == 1) {
    void* mapped = map_full_view();
    if (mapped == nullptr) {
      forget_handle();
      return kMapFailed;
    }
    *view = mapped;
  }
  return 0;
}

StatusCode map_point_share(void** view) {
  if (view == nullptr) return kMissingArgument;
  if (process_share().handle == nullptr) {
    *view = nullptr;
    return kNoHandle;
  }
  void* mapped = map_full_view();
  if (mapped == nullptr) return kMapFailed;
  *view = mapped;
  return 0;
}

StatusCode unmap_point_share(void** view) {
  if (view == nullptr) return kMissingArgument;
  if (*view == nullptr) return kNullView;
  if (process_share().handle == nullptr) {
    *view = nullptr;
    return kNoHandle;
  }
  if (!xol::platform::unmap_view(*view, view_bytes())) return kUnmapFailed;
  *view = nullptr;
  return 0;
}

StatusCode close_point_share(std::int16_t unmap, void** view) {
  if (view == nullptr) return kMissingArgument;
  if (process_share().handle == nullptr) {
    *view = nullptr;
    return kNoHandle;
  }
  if (unmap == 1) {
    if (*view == nullptr) return kNullView;
    if (!xol::platform::unmap_view(*view, view_bytes())) {
      forget_handle();
      return kUnmapFailed;
    }
    *view = nullptr;
  }
  forget_handle();
  return 0;
}

}  // namespace xol::pointshare

extern "C" {

StatusCode xol_create_point_share(int16_t keep, int32_t set_count, int32_t entry_count,
                                  void** view) {
  return xol::pointshare::create_point_share(keep, set_count, entry_count, view);
}

StatusCode xol_open_point_share(int16_t map, void** view) {
  return xol::pointshare::open_point_share(map, view);
}

StatusCode xol_map_point_share(void** view) { return xol::pointshare::map_point_share(view); }

StatusCode xol_unmap_point_share(void** view) { return xol::pointshare::unmap_point_share(view); }

StatusCode xol_close_point_share(int16_t unmap, void** view) {
  return xol::pointshare::close_point_share(unmap, view);
}

}  // extern "C"
