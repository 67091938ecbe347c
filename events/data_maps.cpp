// Data maps: the element codes, their number and the record length that an
// event record's map number stands for.
//
// Numbers 1 to 17 are built in and answered from the constant table below.
// Numbers from 100 up live in the map table of the shared configuration image,
// which other programs write:
//
//   map_header  MapTableHeader   map_count slots in use, highest_map
//   map_index   MapIndexEntry[]  map_slots slots, sorted by map_number
//   map_data    map_data_size bytes holding the MapBody records
//
//   MapBody (at map_data + body_offset, any alignment)
//   | Offset | Bytes | Field         |
//   |      0 |     4 | element_count |
//   |      4 |     4 | (not read)    |
//   |      8 |     4 | record_length |
//   |     12 |  2 x n| codes         |
//
// The table is not trusted: the slots searched are at most map_slots, and a
// body that does not lie wholly inside the map data area, or that claims more
// than kMaxTableMapCodes codes, names no map (12) and leaves every output
// untouched.  Both lookups apply the same test, so a map that one finds the
// other finds too.
#include "events/data_maps.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xolsys.h"

static_assert(sizeof(MapTableHeader) == 12);
static_assert(sizeof(MapIndexEntry) == 12);
static_assert(offsetof(MapIndexEntry, body_offset) == 4);
static_assert(sizeof(MapBody) == 12);
static_assert(offsetof(MapBody, record_length) == 8);
static_assert(offsetof(SharedConfigImage, map_header) == 84);
static_assert(offsetof(SharedConfigHeader, map_slots) == 28);
static_assert(offsetof(SharedConfigHeader, map_data_size) == 32);

namespace xol::events {
namespace {

constexpr std::int32_t kNoMap = 12;
constexpr std::int32_t kFirstTableMap = 100;

struct BuiltInMap {
  std::int32_t element_count;
  std::int32_t record_length;
  std::int16_t codes[10];
};

// Row n - 1 is map n.
constexpr BuiltInMap kBuiltIn[17] = {
    {1, 1, {11}},           {1, 1, {12}},     {1, 2, {13}},           {1, 4, {14}},
    {1, 4, {15}},           {1, 8, {16}},     {1, 8, {17}},           {2, -1, {51, 0}},
    {2, -1, {52, 0}},       {2, -1, {53, 0}}, {2, -1, {54, 0}},       {2, -1, {55, 0}},
    {2, -1, {56, 0}},       {2, -1, {57, 0}}, {4, 8, {1, 2, 14, 15}}, {5, -1, {1, 2, 14, 51, 0}},
    {4, 8, {1, 2, 14, 14}},
};

// A table map that passed the bounds tests.
struct FoundMap {
  std::int32_t element_count;
  std::int32_t record_length;
  const std::uint8_t* codes;  // element_count 16-bit codes, any alignment
};

std::int32_t load_word(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Finds map n (100 or more) in the table; false when it names no usable map.
bool find_table_map(const AttachContext* context, std::int32_t n, FoundMap* found) {
  if (context == nullptr || context->image == nullptr || context->map_header == nullptr ||
      context->map_index == nullptr || context->map_data == nullptr) {
    return false;
  }
  const MapTableHeader& header = *context->map_header;
  if (n > header.highest_map) return false;
  std::int32_t slots = context->image->header.map_slots;
  std::int64_t data_size = context->image->header.map_data_size;
  std::int64_t count = header.map_count;
  if (count > slots) count = slots;  // never past the slots laid out
  std::int64_t low = 0;
  std::int64_t high = count - 1;
  while (low <= high) {
    std::int64_t middle = low + (high - low) / 2;
    const MapIndexEntry& slot = context->map_index[middle];
    if (slot.map_number < n) {
      low = middle + 1;
    } else if (slot.map_number > n) {
      high = middle - 1;
    } else {
      std::int64_t offset = slot.body_offset;
      if (offset < 0 || offset + static_cast<std::int64_t>(sizeof(MapBody)) > data_size) {
        return false;
      }
      const std::uint8_t* body = context->map_data + offset;
      std::int32_t elements = load_word(body + offsetof(MapBody, element_count));
      if (elements < 0 || elements > kMaxTableMapCodes) return false;
      if (offset + static_cast<std::int64_t>(sizeof(MapBody)) + std::int64_t{2} * elements >
          data_size) {
        return false;
      }
      found->element_count = elements;
      found->record_length = load_word(body + offsetof(MapBody, record_length));
      found->codes = body + sizeof(MapBody);
      return true;
    }
  }
  return false;
}

// Resolves n to its count, length and codes; false when n names no map.
bool lookup(const AttachContext* context, std::int32_t n, FoundMap* found) {
  if (n >= 1 && n <= 17) {
    const BuiltInMap& row = kBuiltIn[n - 1];
    found->element_count = row.element_count;
    found->record_length = row.record_length;
    found->codes = reinterpret_cast<const std::uint8_t*>(row.codes);
    return true;
  }
  if (n < kFirstTableMap) return false;
  return find_table_map(context, n, found);
}

}  // namespace

std::int32_t map_data(const AttachContext* context, std::int32_t map, std::int16_t* codes,
                      std::int32_t* element_count, std::int32_t* record_length) {
  FoundMap found;
  if (!lookup(context, map, &found)) return kNoMap;
  if (codes != nullptr && found.element_count > 0) {
    std::memcpy(codes, found.codes, 2 * static_cast<std::size_t>(found.element_count));
  }
  if (element_count != nullptr) *element_count = found.element_count;
  if (record_length != nullptr) *record_length = found.record_length;
  return 0;
}

std::int32_t map_data_length(const AttachContext* context, std::int32_t map,
                             std::int32_t* record_length) {
  FoundMap found;
  if (!lookup(context, map, &found)) return kNoMap;
  if (record_length != nullptr) *record_length = found.record_length;
  return 0;
}

}  // namespace xol::events

extern "C" {

StatusCode vyr_map_data(const AttachContext* context, int32_t map, int16_t* codes,
                        int32_t* element_count, int32_t* record_length) {
  return xol::events::map_data(context, map, codes, element_count, record_length);
}

StatusCode vyr_map_data_length(const AttachContext* context, int32_t map, int32_t* record_length) {
  return xol::events::map_data_length(context, map, record_length);
}

}  // extern "C"
