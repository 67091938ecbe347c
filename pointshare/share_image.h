// The point share's bytes: one block of little-endian 32-bit words, the same
// in the shared segment "Global\XOLPointShareMemory" and in the file
// "$TALX_REPOSITORY_DAT/XOLPOINTSHARE.dat".
//
//   PointShareHeader, 52 bytes at offset 0
//   | Offset | Bytes | Field        | Meaning                                    |
//   |      0 |     4 | segment_size | 52 + 32 x set_count + 40 x entry_count     |
//   |      4 |     4 | format       | 45 at creation, never tested               |
//   |      8 |     8 | time_stamp   | creation time, then the time of each save  |
//   |     16 |     4 | set_count    | WorkingListSet records                     |
//   |     20 |     4 | entry_count  | PointShareEntry records                    |
//   |     24 |     4 | changed_flag | the callers' flag                          |
//   |     28 |    20 | reserved     | five words, 0 at creation                  |
//   |     48 |     4 | free_head    | first free entry, -1 when none is free     |
//
//   WorkingListSet, 32 bytes each from offset 52: head and tail of the lists of
//   type 4, 3, 2, 1 in that order (the type-t head at (4 - t) x 8).
//
//   PointShareEntry, 40 bytes each from offset 52 + 32 x set_count:
//   | Offset | Bytes | Field     | Meaning                                      |
//   |      0 |    28 | data      | data words 1 to 7, the callers'              |
//   |     28 |     4 | list_type | 0 free, 1 to 4 on the working list of a type |
//   |     32 |     4 | next      | next entry of the same list, -1 for the last |
//   |     36 |     4 | prev      | previous entry, -1 for the first             |
//
// Links are entry indices.  Every process maps the block at its own address,
// and other processes write it, so nothing read from it is trusted: a count
// that would place the sets or entries outside the mapped bytes, and a link
// that names no entry, are refused before anything is changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status_codes.h"
#include "xolsys.h"

namespace xol::pointshare {

constexpr std::int32_t kNone = -1;
constexpr std::int32_t kFormat = 45;

constexpr StatusCode kMissingArgument = kRequiredArgumentMissing;
constexpr StatusCode kExists = kSharedMemoryAlreadyExistsAlreadyHeld;
constexpr StatusCode kCreateFailed = kUnableCreateSharedMemory;
constexpr StatusCode kOpenFailed = kUnableOpenSharedMemoryHistoryServer;
constexpr StatusCode kMapFailed = kUnableMapViewSharedMemory;
constexpr StatusCode kUnmapFailed = kUnableUnmapViewSharedMemory;
constexpr StatusCode kNoHandle = kProcessHoldsNoSharedMemoryHandle;
constexpr StatusCode kAlreadyOpen = kProcessAlreadyHoldsSharedMemoryHandle;
constexpr StatusCode kNullView = kSharedMemoryViewNull;
constexpr StatusCode kBadSet = kRepositorySetIndexOutRange;
constexpr StatusCode kNoFreeEntry = kNoFreePointShareEntry;
constexpr StatusCode kBadListType = kPointShareListTypeNot1To4;
constexpr StatusCode kBadEntry = kPointShareEntryIndexOutRange;
constexpr StatusCode kEmptyList = kPointShareListEmpty;
constexpr StatusCode kWalkEndsElsewhere = kPointShareListWalkEndedOn;
constexpr StatusCode kWalkCountsDiffer = kPointShareListForwardAndBackward;
constexpr StatusCode kSaveFailed = kUnableWritePointShareFile;
constexpr StatusCode kLoadOpenFailed = kUnableOpenPointShareFile;
constexpr StatusCode kLoadMismatch = kPointShareFileShortDoesNot;

// Bytes of a share of these counts; -1 when a count is negative.
constexpr std::int64_t share_size(std::int64_t sets, std::int64_t entries) {
  return sets < 0 || entries < 0 ? -1
                                 : static_cast<std::int64_t>(sizeof(PointShareHeader)) +
                                       static_cast<std::int64_t>(sizeof(WorkingListSet)) * sets +
                                       static_cast<std::int64_t>(sizeof(PointShareEntry)) * entries;
}

// Writes a fresh share: all sets empty, every entry free and chained in
// index order.  `base` holds share_size(sets, entries) bytes.
void initialise_share(void* base, std::int32_t sets, std::int32_t entries, Timestamp created);

// A share whose header counts were checked against the bytes available.
class ShareImage {
 public:
  // 0, or kMissingArgument when `base` is null, fewer than 52 bytes are
  // available, or the counts place sets or entries beyond `available` bytes.
  static StatusCode bind(void* base, std::int64_t available, ShareImage* out);

  PointShareHeader& header() const { return *header_; }
  std::int32_t set_count() const { return sets_; }
  std::int32_t entry_count() const { return entries_; }
  bool is_set(std::int32_t set) const { return set >= 0 && set < sets_; }
  bool is_entry(std::int32_t index) const { return index >= 0 && index < entries_; }
  // A link word's value is usable: an entry index or the end marker.
  bool is_link(std::int32_t index) const { return index == kNone || is_entry(index); }
  PointShareEntry& entry(std::int32_t index) const { return entry_table_[index]; }
  // Head and tail words of the working list (set, type), type 1 to 4.
  std::int32_t& head(std::int32_t set, std::int32_t type) const {
    return words_of(set)[std::ptrdiff_t{2} * (4 - type)];
  }
  std::int32_t& tail(std::int32_t set, std::int32_t type) const {
    return words_of(set)[std::ptrdiff_t{2} * (4 - type) + 1];
  }

 private:
  std::int32_t* words_of(std::int32_t set) const {
    return reinterpret_cast<std::int32_t*>(&set_table_[set]);
  }
  PointShareHeader* header_ = nullptr;
  WorkingListSet* set_table_ = nullptr;
  PointShareEntry* entry_table_ = nullptr;
  std::int32_t sets_ = 0;
  std::int32_t entries_ = 0;
};

// List operations on a bound share; the codes are those of the exported
// functions of the same names.
StatusCode add_to_working_list(const ShareImage& share, std::int32_t set,
                               const std::int32_t data[7], std::int32_t list_type,
                               std::int32_t* entry);
StatusCode remove_from_working_list(const ShareImage& share, std::int32_t set, std::int32_t entry);
StatusCode is_space_left(const ShareImage& share);
StatusCode is_enough_entries(const ShareImage& share, std::int32_t needed);
StatusCode check_free_list(const ShareImage& share);
StatusCode check_working_list(const ShareImage& share, std::int32_t set, std::int32_t list_type);
StatusCode check_all_working_lists(const ShareImage& share, std::int32_t set);

}  // namespace xol::pointshare
