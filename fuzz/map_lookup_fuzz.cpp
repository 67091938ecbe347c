// Data-map lookups over a fuzzed map table.  The image is an exactly sized
// heap block (header, map table header, slots, map data area), so a slot or a
// body read outside it is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "xolsys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  std::int32_t words[4];  // slots, highest map, map count, queried map
  std::memcpy(words, data, sizeof words);
  data += 16;
  size -= 16;
  std::int32_t slots = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[0]) % 64);
  std::size_t index_bytes = 12 * static_cast<std::size_t>(slots);
  if (size < index_bytes) return 0;
  std::size_t data_size = size - index_bytes;
  std::vector<std::uint8_t> image(sizeof(SharedConfigImage) + size);
  SharedConfigImage header{};
  header.header.map_slots = slots;
  header.header.map_data_size = static_cast<std::int32_t>(data_size);
  header.map_header.map_count = words[2];
  header.map_header.highest_map = words[1];
  std::memcpy(image.data(), &header, sizeof header);
  std::memcpy(image.data() + sizeof header, data, size);
  AttachContext context{};
  context.image = reinterpret_cast<SharedConfigImage*>(image.data());
  context.map_header = &context.image->map_header;
  context.map_index = reinterpret_cast<MapIndexEntry*>(image.data() + sizeof header);
  context.map_data = image.data() + sizeof header + index_bytes;

  std::vector<std::int32_t> queries = {words[3], 100, words[1]};
  for (std::int32_t s = 0; s < slots; ++s) queries.push_back(context.map_index[s].map_number);
  std::vector<std::int16_t> codes(256);
  for (std::int32_t map : queries) {
    std::int32_t count = -7, length = -7, length_only = -7;
    std::int32_t status = vyr_map_data(&context, map, codes.data(), &count, &length);
    std::int32_t length_status = vyr_map_data_length(&context, map, &length_only);
    if (status != length_status) __builtin_trap();
    if (status == 0 && (count < 0 || count > 256 || length != length_only)) __builtin_trap();
    if (status != 0 && (count != -7 || length != -7 || length_only != -7)) __builtin_trap();
  }
  return 0;
}
