// The point share as this process holds it: at most one mapping handle and the
// recorded size of the segment, shared by every point-share operation.  Plain
// variables: a process opens, creates and closes its point share from one
// thread at a time.
#pragma once

#include <cstdint>

#include "platform/named_mapping.h"
#include "pointshare/share_image.h"

namespace xol::pointshare {

struct ProcessShare {
  xol::platform::NamedMapping* handle = nullptr;  // null: not open here
  std::uint32_t size = 0;                         // recorded segment size, 0 until known
};

ProcessShare& process_share();

// The bytes a view of the segment covers: the recorded size, or while that is
// unknown the size of the whole object (what a view then spans).
std::int64_t available_bytes();

// Binds a caller's view for the operations that work on a mapped view:
// kMissingArgument without a handle, with a null view, or with header counts
// that do not fit the bytes available.
StatusCode bind_view(void* view, ShareImage* share);

}  // namespace xol::pointshare
