// Layout of the point share: initialisation and the bounds of a mapped block.
#include "pointshare/share_image.h"

#include <cstring>

// Processes share these bytes in memory and in the saved file, so a shifted field must stop the
// build.
static_assert(sizeof(PointShareHeader) == 52);
static_assert(offsetof(PointShareHeader, format) == 4);
static_assert(offsetof(PointShareHeader, time_stamp) == 8);
static_assert(offsetof(PointShareHeader, set_count) == 16);
static_assert(offsetof(PointShareHeader, entry_count) == 20);
static_assert(offsetof(PointShareHeader, changed_flag) == 24);
static_assert(offsetof(PointShareHeader, reserved) == 28);
static_assert(offsetof(PointShareHeader, free_head) == 48);
static_assert(sizeof(WorkingListSet) == 32);
// ShareImage::head and tail index a set as plain words, so this order matters: the type 3 head is
// word 2 * (4 - 3) = 2, byte 8.
static_assert(offsetof(WorkingListSet, head_4) == 0);
static_assert(offsetof(WorkingListSet, head_3) == 8);
static_assert(offsetof(WorkingListSet, head_2) == 16);
static_assert(offsetof(WorkingListSet, head_1) == 24);
static_assert(offsetof(WorkingListSet, tail_1) == 28);
static_assert(sizeof(PointShareEntry) == 40);
static_assert(offsetof(PointShareEntry, list_type) == 28);
static_assert(offsetof(PointShareEntry, next) == 32);
static_assert(offsetof(PointShareEntry, prev) == 36);

namespace xol::pointshare {

void initialise_share(void* base, std::int32_t sets, std::int32_t entries, Timestamp created) {
  auto* bytes = static_cast<std::uint8_t*>(base);
  PointShareHeader header{};
  // The size is narrowed to 32 bits, so the caller must rule out larger shares first, as
  // create_point_share does. Two sets and three entries give 52 + 64 + 120 = 236.
  header.segment_size = static_cast<std::int32_t>(share_size(sets, entries));
  header.format = kFormat;
  header.time_stamp = created;
  header.set_count = sets;
  header.entry_count = entries;
  // Entry 0 becomes the first free entry, which requires at least one entry.
  header.free_head = 0;
  std::memcpy(bytes, &header, sizeof header);
  auto* set_table = reinterpret_cast<WorkingListSet*>(bytes + sizeof header);
  for (std::int32_t s = 0; s < sets; ++s) {
    set_table[s] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  }
  auto* entry_table = reinterpret_cast<PointShareEntry*>(set_table + sets);
  for (std::int32_t i = 0; i < entries; ++i) {
    // With three entries, next runs 1, 2, -1 and prev runs -1, 0, 1; list_type 0 marks each as
    // free.
    entry_table[i] = PointShareEntry{
        {0, 0, 0, 0, 0, 0, -1}, 0, i + 1 < entries ? i + 1 : kNone, i > 0 ? i - 1 : kNone};
  }
}

StatusCode ShareImage::bind(void* base, std::int64_t available, ShareImage* out) {
  // The length is tested before the counts are read, since they lie inside the header.
  if (base == nullptr || available < static_cast<std::int64_t>(sizeof(PointShareHeader))) {
    return kMissingArgument;
  }
  auto* header = static_cast<PointShareHeader*>(base);
  std::int64_t needed = share_size(header->set_count, header->entry_count);
  // A negative count makes share_size return -1, and its 64-bit sum cannot wrap for 32-bit counts.
  if (needed < 0 || needed > available) return kMissingArgument;
  // Nothing is stored in out until the checks pass, so a refused bind leaves it unchanged.
  out->header_ = header;
  out->sets_ = header->set_count;
  out->entries_ = header->entry_count;
  out->set_table_ = reinterpret_cast<WorkingListSet*>(static_cast<std::uint8_t*>(base) +
                                                      sizeof(PointShareHeader));
  out->entry_table_ = reinterpret_cast<PointShareEntry*>(out->set_table_ + out->sets_);
  return 0;
}

}  // namespace xol::pointshare
