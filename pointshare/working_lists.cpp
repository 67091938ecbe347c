// Moving entries between the free list and the working lists, and the two
// free-space tests.
//
// The free list is doubly linked from free_head (no stored tail); a working
// list (set, type) is doubly linked between the head and tail words of its
// set.  Adding takes the entry at the front of the free list and appends it at
// the tail of the working list; removing unlinks the entry through its own
// links and pushes it at the front of the free list: both in constant time.
//
// Every link that an operation will follow or write through is checked before
// the first word changes, so a damaged share fails with kBadEntry (-2537) and
// stays as it was, and nothing outside the entry table is touched.
#include "pointshare/process_share.h"
#include "pointshare/share_image.h"

namespace xol::pointshare {
namespace {

bool is_list_type(std::int32_t type) { return type >= 1 && type <= 4; }

}  // namespace

StatusCode add_to_working_list(const ShareImage& share, std::int32_t set,
                               const std::int32_t data[7], std::int32_t list_type,
                               std::int32_t* entry) {
  PointShareHeader& header = share.header();
  if (header.free_head == kNone) return kNoFreeEntry;
  if (!is_list_type(list_type)) return kBadListType;
  if (!share.is_set(set)) return kBadSet;
  const std::int32_t e = header.free_head;
  if (!share.is_entry(e)) return kBadEntry;
  PointShareEntry& taken = share.entry(e);
  const std::int32_t next_free = taken.next;
  if (!share.is_link(next_free)) return kBadEntry;
  std::int32_t& head = share.head(set, list_type);
  std::int32_t& tail = share.tail(set, list_type);
  const bool empty = head == kNone && tail == kNone;
  if (!empty && !share.is_entry(tail)) return kBadEntry;

  for (int i = 0; i < 7; ++i) taken.data[i] = data[i];
  taken.list_type = list_type;
  header.free_head = next_free;
  if (next_free != kNone) share.entry(next_free).prev = kNone;
  if (empty) {
    head = e;
    tail = e;
    taken.prev = kNone;
    taken.next = kNone;
  } else {
    share.entry(tail).next = e;
    taken.prev = tail;
    taken.next = kNone;
    tail = e;
  }
  *entry = e;
  return 0;
}

StatusCode remove_from_working_list(const ShareImage& share, std::int32_t set, std::int32_t entry) {
  if (!share.is_set(set)) return kBadSet;
  if (!share.is_entry(entry)) return kBadEntry;
  PointShareEntry& removed = share.entry(entry);
  const std::int32_t type = removed.list_type;
  if (!is_list_type(type)) return kBadListType;
  std::int32_t& head = share.head(set, type);
  std::int32_t& tail = share.tail(set, type);
  if (head == kNone && tail == kNone) return kEmptyList;
  const std::int32_t next = removed.next;
  const std::int32_t prev = removed.prev;
  PointShareHeader& header = share.header();
  if (!share.is_link(header.free_head)) return kBadEntry;

  enum class Unlink { kOnly, kHead, kTail, kMiddle } how;
  if (head == tail) {
    if (entry != head) return kBadEntry;
    how = Unlink::kOnly;
  } else if (entry == head) {
    if (!share.is_link(next)) return kBadEntry;
    how = Unlink::kHead;
  } else if (entry == tail) {
    if (!share.is_link(prev)) return kBadEntry;
    how = Unlink::kTail;
  } else {
    if (!share.is_entry(prev) || !share.is_entry(next)) return kBadEntry;
    how = Unlink::kMiddle;
  }

  switch (how) {
    case Unlink::kOnly:
      head = kNone;
      tail = kNone;
      break;
    case Unlink::kHead:
      head = next;
      if (next != kNone) share.entry(next).prev = kNone;
      break;
    case Unlink::kTail:
      tail = prev;
      if (prev != kNone) share.entry(prev).next = kNone;
      break;
    case Unlink::kMiddle:
      share.entry(prev).next = next;
      share.entry(next).prev = prev;
      break;
  }
  if (header.free_head != kNone) share.entry(header.free_head).prev = entry;
  removed.next = header.free_head;
  removed.prev = kNone;
  removed.data[0] = 0;
  removed.list_type = 0;
  header.free_head = entry;
  return 0;
}

StatusCode is_space_left(const ShareImage& share) {
  return share.header().free_head == kNone ? kNoFreeEntry : 0;
}

StatusCode is_enough_entries(const ShareImage& share, std::int32_t needed) {
  if (needed <= 0) return 0;
  std::int32_t free = 0;
  for (std::int32_t i = 0; i < share.entry_count() && free < needed; ++i) {
    if (share.entry(i).list_type == 0) ++free;
  }
  return free < needed ? kNoFreeEntry : 0;
}

}  // namespace xol::pointshare

using xol::pointshare::bind_view;
using xol::pointshare::ShareImage;

extern "C" {

StatusCode xol_add_to_working_list_nolock(void* view, int32_t set, int32_t data1, int32_t data2,
                                          int32_t data3, int32_t data4, int32_t data5,
                                          int32_t data6, int32_t data7, int32_t list_type,
                                          int32_t* entry) {
  int32_t ignored;
  if (entry == nullptr) entry = &ignored;
  *entry = xol::pointshare::kNone;
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  const int32_t data[7] = {data1, data2, data3, data4, data5, data6, data7};
  return xol::pointshare::add_to_working_list(share, set, data, list_type, entry);
}

StatusCode xol_remove_from_working_list_nolock(void* view, int32_t set, int32_t entry) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  return xol::pointshare::remove_from_working_list(share, set, entry);
}

StatusCode xol_is_space_left_in_pointshare_nolock(void* view) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  return xol::pointshare::is_space_left(share);
}

StatusCode xol_is_enough_entries_in_pointshare_nolock(void* view, int32_t needed) {
  ShareImage share;
  if (StatusCode status = bind_view(view, &share); status != 0) return status;
  return xol::pointshare::is_enough_entries(share, needed);
}

}  // extern "C"
