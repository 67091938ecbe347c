// Data-map lookups (built-in against table maps) and event-header decoding,
// in lookups and records per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xolsys.h"

namespace {

// A map table of `maps` maps numbered 100, 102, ... with 6-code bodies packed
// at odd offsets.
struct Table {
  // One zeroed buffer holds the image, 12 index bytes per map, one pad byte and 24 body bytes per
  // map; for 16 maps the data area is 1 + 24 * 16 = 385 bytes.
  explicit Table(int maps)
      : bytes(sizeof(SharedConfigImage) + std::size_t{12} * maps + 1 + std::size_t{24} * maps) {
    auto* image = reinterpret_cast<SharedConfigImage*>(bytes.data());
    image->header.map_slots = maps;
    image->header.map_data_size = 1 + 24 * maps;
    image->map_header = {maps, 100 + 2 * (maps - 1), 0};
    context.image = image;
    context.map_header = &image->map_header;
    context.map_index = reinterpret_cast<MapIndexEntry*>(bytes.data() + sizeof(SharedConfigImage));
    context.map_data = bytes.data() + sizeof(SharedConfigImage) + std::size_t{12} * maps;
    for (int i = 0; i < maps; ++i) {
      // Offsets run 1, 25, 49 and so on, so a body can sit at an unaligned address and is written
      // with memcpy.
      int32_t offset = 1 + 24 * i;
      context.map_index[i] = {100 + 2 * i, offset, 0};
      MapBody body{6, 0, -1};
      std::memcpy(context.map_data + offset, &body, sizeof body);
    }
  }
  // Owns the memory that the pointers in context refer to, so a copied Table would still point
  // into the original's buffer.
  std::vector<uint8_t> bytes;
  AttachContext context{};
};

void BM_BuiltInMapData(benchmark::State& state) {
  int16_t codes[16];
  int32_t count, length;
  int32_t map = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vyr_map_data(nullptr, map, codes, &count, &length));
    benchmark::DoNotOptimize(codes);
    // Cycles through maps 1 to 17, looked up without a context.
    map = map == 17 ? 1 : map + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuiltInMapData);

void BM_TableMapData(benchmark::State& state) {
  int maps = static_cast<int>(state.range(0));
  Table table(maps);
  int16_t codes[16];
  int32_t count, length;
  uint32_t i = 0;
  for (auto _ : state) {
    // The product wraps in 32 bits and the remainder stays below maps, so each lookup names a map
    // in the table. With 1024 maps the index moves by 433 a step (map 100, then 966); with 16 it
    // moves by 1, in table order.
    int32_t map = 100 + 2 * static_cast<int32_t>((i * 2654435761u) % maps);
    benchmark::DoNotOptimize(vyr_map_data(&table.context, map, codes, &count, &length));
    benchmark::DoNotOptimize(codes);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableMapData)->Arg(16)->Arg(1024);

// Records with a full time stamp, two small values and a stored length.
void BM_ReadEventHeader(benchmark::State& state) {
  constexpr int kRecords = 1024;
  // 47 bytes a record, so neighbouring records start at different alignments.
  constexpr int kSize = 24 + 8 + 2 + 1 + 4 + 8;
  std::vector<uint8_t> records(std::size_t{kRecords} * kSize, 0);
  for (int r = 0; r < kRecords; ++r) {
    uint8_t* rec = &records[static_cast<std::size_t>(r) * kSize];
    int32_t words[3] = {r, 16, static_cast<int32_t>(1u | (2u << 16) | (1u << 19))};
    std::memcpy(rec + 12, words, sizeof words);
    int32_t length = 8;
    // The length lands at byte 35, and its value 8 matches the bytes left, 39 to 46.
    std::memcpy(rec + 24 + 8 + 3, &length, 4);
  }
  EventHeader header;
  int32_t extension[2];
  int32_t consumed;
  int r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(xol_read_event_header(nullptr,
                                                   &records[static_cast<std::size_t>(r) * kSize],
                                                   &header, extension, 24, kSize, &consumed));
    benchmark::DoNotOptimize(header);
    r = (r + 1) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadEventHeader);

}  // namespace

BENCHMARK_MAIN();
