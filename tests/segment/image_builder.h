// Builds shared configuration images in memory: a header with the given
// map table sizes and, per repository, a record with the given counts.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "xolsys.h"

namespace xol::test {

struct BlockCounts {
  std::int32_t arcs, points, cache, queue;
};

inline std::uint64_t block_span(const BlockCounts& c) {
  return 17104 + 288ull * c.arcs + (88ull + c.cache) * c.points + c.queue;
}

inline std::vector<std::uint8_t> build_image(std::int32_t map_slots, std::int32_t map_data_size,
                                             const std::vector<BlockCounts>& blocks) {
  std::uint64_t size = 96 + 12ull * map_slots + map_data_size;
  std::vector<std::uint64_t> starts;
  for (const BlockCounts& b : blocks) {
    starts.push_back(size);
    size += block_span(b);
  }
  std::vector<std::uint8_t> image(size);
  SharedConfigHeader header{};
  header.number_reps = static_cast<std::int32_t>(blocks.size());
  header.image_size = static_cast<std::uint32_t>(size);
  header.map_slots = map_slots;
  header.map_data_size = map_data_size;
  std::memcpy(image.data(), &header, sizeof header);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    RepositoryRecord record{};
    record.number_arcs = blocks[i].arcs;
    record.number_points = blocks[i].points;
    record.cache_size = blocks[i].cache;
    record.queue_size = blocks[i].queue;
    std::memcpy(image.data() + starts[i], &record, sizeof record);
  }
  return image;
}

// Overwrites a 32-bit word of the image.
inline void put_word(std::vector<std::uint8_t>& image, std::size_t offset, std::int32_t value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

}  // namespace xol::test
