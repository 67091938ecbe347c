/*
 * Holds the process's one handle-and-size record and binds callers' views against the byte count
 * it yields.
 */
#include "pointshare/process_share.h"

namespace xol::pointshare {

ProcessShare& process_share() {
  static ProcessShare state;
  return state;
}

std::int64_t available_bytes() {
  const ProcessShare& state = process_share();
  if (state.size != 0) return state.size;
  return static_cast<std::int64_t>(xol::platform::mapping_size(state.handle));
}

StatusCode bind_view(void* view, ShareImage* share) {
  const ProcessShare& state = process_share();
  // The handle is tested first because available_bytes passes it to mapping_size while the
  // recorded size is 0.
  if (state.handle == nullptr || view == nullptr) return kMissingArgument;
  return ShareImage::bind(view, available_bytes(), share);
}

}  // namespace xol::pointshare
