// Verifying the links of the free list and the working lists.
//
// A forward walk from s follows next to the far end, then prev back to the
// start; a backward walk from t does the same the other way round.  A walk
// that ends on another entry than it began from gives -2539, one whose two
// step counts differ gives -2540.  A list without a cycle never takes more
// than entry_count - 1 steps in one direction, so a walk that would take more
// has met a cycle and is reported as -2539: it never comes to an end, let
// alone back to its start.  A link that names no entry gives -2537.
#include "pointshare/process_share.h"
#include "pointshare/share_image.h"

namespace xol::pointshare {
namespace {

using Link = std::int32_t PointShareEntry::*;

// Follows `link` from `from` to the entry whose link is -1: 0 with the end and
// the step count, or the code of the damage met on the way.
StatusCode follow(const ShareImage& share, std::int32_t from, Link link, std::int32_t* end,
                  std::int32_t* steps) {
  std::int32_t at = from;
  std::int32_t count = 0;
  for (;;) {
    std::int32_t to = share.entry(at).*link;
    if (to == kNone) break;
    if (!share.is_entry(to)) return kBadEntry;
    if (++count >= share.entry_count()) return kWalkEndsElsewhere;
    at = to;
  }
  *end = at;
  *steps = count;
  return 0;
}

// Walks `out` from start to the far end and `back` to the near end.
StatusCode walk(const ShareImage& share, std::int32_t start, Link out, Link back) {
  if (start == kNone) return 0;
  if (!share.is_entry(start)) return kBadEntry;
  std::int32_t far_end, out_steps, near_end, back_steps;
  if (StatusCode s = follow(share, start, out, &far_end, &out_steps); s != 0) return s;
  if (StatusCode s = follow(share, far_end, back, &near_end, &back_steps); s != 0) return s;
  if (near_end != start) return kWalkEndsElsewhere;
  if (out_steps != back_steps) return kWalkCountsDiffer;
  return 0;
}

StatusCode check_list(const ShareImage& share, std::int32_t set, std::int32_t type) {
  StatusCode status =
      walk(share, share.head(set, type), &PointShareEntry::next, &PointShareEntry::prev);
  if (status != 0) return status;
  return walk(share, share.tail(set, type), &PointShareEntry::prev, &PointShareEntry::next);
}

}  // namespace

StatusCode check_free_list(const ShareImage& share) {
  return walk(share, share.header().free_head, &PointShareEntry::next, &PointShareEntry::prev);
}

StatusCode check_working_list(const ShareImage& share, std::int32_t set, std::int32_t list_type) {
  if (!share.is_set(set)) return kBadSet;
  if (list_type < 1 || list_type > 4) return kBadListType;
  return check_list(share, set, list_type);
}

StatusCode check_all_working_lists(const ShareImage& share, std::int32_t set) {
  if (!share.is_set(set)) return kBadSet;
  for (std::int32_t type = 4; type >= 1; --type) {
    if (StatusCode status = check_list(share, set, type); status != 0) return status;
  }
  return 0;
}

}  // namespace xol::pointshare

using xol::pointshare::bind_view;
using xol::pointshare::ShareImage;

extern "C" {

StatusCode CheckFreeList(void* view) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  return xol::pointshare::check_free_list(share);
}

StatusCode CheckWorkingList(void* view, int32_t set, int32_t list_type) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  return xol::pointshare::check_working_list(share, set, list_type);
}

StatusCode CheckAllWorkingLists(void* view, int32_t set) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  return xol::pointshare::check_all_working_lists(share, set);
}

}  // extern "C"
