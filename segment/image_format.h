// The byte layout of the shared configuration image, where the library's
// attach (segment/image_layout.cpp) and the server that lays the image out
// (tools/support/server_image.cpp) both read it:
//   off   size
//     0     84  SharedConfigHeader
//    84     12  MapTableHeader
//    96  12·S  map index (S = map_slots), then map_data_size bytes of map data
// then one block per repository, its areas in this order:
//   record 584, area8 8, control 44, file sets 288·A, area48 48,
//   two 32-bit words per point 8·P, point entries 80·P, point cache C·P,
//   area36 36, queue Q, area16k 16384
// with A = number_arcs, P = number_points, C = cache_size, Q = queue_size of
// the block's own record: 17104 + 288·A + (88 + C)·P + Q bytes.
#pragma once

#include <cstdint>

#include "xolsys.h"

namespace xol::segment {

constexpr std::uint64_t kImageHeaderBytes = 84;
constexpr std::uint64_t kMapIndexOffset = 96;
constexpr std::uint64_t kMapIndexEntryBytes = 12;
constexpr std::uint64_t kBlockRecordBytes = 584;
constexpr std::uint64_t kBlockArea8Bytes = 8;
constexpr std::uint64_t kBlockControlBytes = 44;
constexpr std::uint64_t kBlockFileSetBytes = 288;
constexpr std::uint64_t kBlockArea48Bytes = 48;
constexpr std::uint64_t kBlockPointWordsBytes = 8;   // a point's two words
constexpr std::uint64_t kBlockPointEntryBytes = 80;  // a point's entry
constexpr std::uint64_t kBlockArea36Bytes = 36;
constexpr std::uint64_t kBlockLastAreaBytes = 16384;
// Where the file sets start in a block.
constexpr std::uint64_t kBlockFileSetsOffset =
    kBlockRecordBytes + kBlockArea8Bytes + kBlockControlBytes;

static_assert(sizeof(SharedConfigHeader) == kImageHeaderBytes);
static_assert(sizeof(MapTableHeader) == kMapIndexOffset - kImageHeaderBytes);
static_assert(sizeof(MapIndexEntry) == kMapIndexEntryBytes);
static_assert(sizeof(RepositoryRecord) == kBlockRecordBytes);
static_assert(sizeof(FileSetRecord) == kBlockFileSetBytes);

// Bytes of a repository block.  The counts are read as unsigned 32-bit
// words, so the sum fits 64 bits whatever an image holds.
constexpr std::uint64_t repository_block_bytes(std::int32_t arcs, std::int32_t points,
                                               std::int32_t cache, std::int32_t queue) {
  return kBlockFileSetsOffset + kBlockFileSetBytes * static_cast<std::uint32_t>(arcs) +
         kBlockArea48Bytes +
         (kBlockPointWordsBytes + kBlockPointEntryBytes + static_cast<std::uint32_t>(cache)) *
             static_cast<std::uint32_t>(points) +
         kBlockArea36Bytes + static_cast<std::uint32_t>(queue) + kBlockLastAreaBytes;
}
static_assert(repository_block_bytes(0, 0, 0, 0) == 17104);

}  // namespace xol::segment
