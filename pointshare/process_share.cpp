#include "pointshare/process_share.h"

namespace xol::pointshare {

ProcessShare& process_share() {
  static ProcessShare state;
  return state;
}

StatusCode bind_view(void* view, ShareImage* share) {
  const ProcessShare& state = process_share();
  if (state.handle == nullptr || view == nullptr) return kMissingArgument;
  std::int64_t available = state.size;
  if (available == 0) available = static_cast<PointShareHeader*>(view)->segment_size;
  return ShareImage::bind(view, available, share);
}

}  // namespace xol::pointshare
