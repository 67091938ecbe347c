// Built-in and table data maps, and a map table that other programs damaged.
#include "events/data_maps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xolsys.h"

namespace {

// A shared configuration image holding only a map table: the header, the map
// table header at 84, `slots` index slots at 96 and the map data area after.
class MapImage {
 public:
  MapImage(int slots, int data_size)
      : bytes_(sizeof(SharedConfigImage) + std::size_t{12} * slots + data_size, 0xAB) {
    image()->header.map_slots = slots;
    image()->header.map_data_size = data_size;
    image()->map_header = {0, 0, 0};
    context_.image = image();
    context_.map_header = &image()->map_header;
    context_.map_index = reinterpret_cast<MapIndexEntry*>(bytes_.data() + 96);
    context_.map_data = bytes_.data() + 96 + std::size_t{12} * slots;
  }
  // Appends a slot for `number` whose body lies at `offset`.
  void add_slot(int32_t number, int32_t offset) {
    MapTableHeader& h = image()->map_header;
    context_.map_index[h.map_count++] = {number, offset, 0};
    if (number > h.highest_map) h.highest_map = number;
  }
  void put_body(int32_t offset, int32_t count, int32_t length, std::vector<int16_t> codes) {
    MapBody body{count, 0, length};
    std::memcpy(context_.map_data + offset, &body, sizeof body);
    if (!codes.empty())
      std::memcpy(context_.map_data + offset + 12, codes.data(), 2 * codes.size());
  }
  SharedConfigImage* image() { return reinterpret_cast<SharedConfigImage*>(bytes_.data()); }
  AttachContext* context() { return &context_; }

 private:
  std::vector<uint8_t> bytes_;
  AttachContext context_{};
};

struct Lookup {
  StatusCode status;
  std::vector<int16_t> codes;
  int32_t count;
  int32_t length;
  StatusCode length_status;
  int32_t length_only;
};

// Both lookups of `map`, with outputs pre-set to a marker.
Lookup look_up(const AttachContext* context, int32_t map) {
  Lookup r{};
  r.codes.assign(300, 7777);
  r.count = r.length = r.length_only = 7777;
  r.status = vyr_map_data(context, map, r.codes.data(), &r.count, &r.length);
  // Runs the length-only lookup beside the full one, so tests can require that both agree on
  // status and length.
  r.length_status = vyr_map_data_length(context, map, &r.length_only);
  return r;
}

TEST(DataMaps, BuiltInMapsAndNumbersThatNameNone) {
  MapImage empty(4, 64);
  // Status 12 means that the number names no map. A length of -1 marks a map whose data size
  // varies, so the size has to come from the event.
  struct Case {
    int32_t map;
    StatusCode status;
    std::vector<int16_t> codes;
    int32_t length;
  } cases[] = {
      {0, 12, {}, 0},
      {-5, 12, {}, 0},
      {18, 12, {}, 0},
      {99, 12, {}, 0},
      {100, 12, {}, 0},  // empty table
      {1, 0, {11}, 1},
      {3, 0, {13}, 2},
      {6, 0, {16}, 8},
      {8, 0, {51, 0}, -1},
      {14, 0, {57, 0}, -1},
      {15, 0, {1, 2, 14, 15}, 8},
      {16, 0, {1, 2, 14, 51, 0}, -1},
      {17, 0, {1, 2, 14, 14}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    Lookup r = look_up(empty.context(), c.map);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.length_status, c.status);
    if (c.status != 0) {
      // A failed lookup must leave the marker in all outputs.
      EXPECT_EQ(r.count, 7777);
      EXPECT_EQ(r.length, 7777);
      EXPECT_EQ(r.length_only, 7777);
      EXPECT_EQ(r.codes[0], 7777);
      continue;
    }
    EXPECT_EQ(r.count, static_cast<int32_t>(c.codes.size()));
    EXPECT_EQ(std::vector<int16_t>(r.codes.begin(), r.codes.begin() + c.codes.size()), c.codes);
    EXPECT_EQ(r.codes[c.codes.size()], 7777) << "copied more codes than the map holds";
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.length_only, c.length);
  }
  // Built-in maps need no context at all.
  int32_t length = 0;
  EXPECT_EQ(vyr_map_data_length(nullptr, 6, &length), 0);
  EXPECT_EQ(length, 8);
}

TEST(DataMaps, TableMapsFoundByBinarySearchWithUnalignedBodies) {
  // Bodies may lie in any order and with gaps: map 100 has the lowest number but the last body.
  // They take bytes 1 to 18, 23 to 36 and 40 to 51, so none overlap.
  MapImage table(8, 128);
  table.put_body(1, 3, 6, {5, -2, 300});  // odd offset
  table.put_body(23, 1, -1, {42});
  // A map without codes is still a map: its lookup succeeds with count 0.
  table.put_body(40, 0, 0, {});
  // Added in ascending order, as the search needs.
  table.add_slot(100, 40);
  table.add_slot(105, 1);
  table.add_slot(230, 23);
  // The failing numbers miss in different ways: 104 falls between two slots, 231 lies above the
  // highest and 99 below the lowest.
  struct Case {
    int32_t map;
    StatusCode status;
    std::vector<int16_t> codes;
    int32_t length;
  } cases[] = {
      {105, 0, {5, -2, 300}, 6}, {230, 0, {42}, -1}, {100, 0, {}, 0},
      {104, 12, {}, 0},          {231, 12, {}, 0},   {99, 12, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    Lookup r = look_up(table.context(), c.map);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.length_status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(r.count, 7777);
      EXPECT_EQ(r.length_only, 7777);
      continue;
    }
    EXPECT_EQ(r.count, static_cast<int32_t>(c.codes.size()));
    EXPECT_EQ(std::vector<int16_t>(r.codes.begin(), r.codes.begin() + c.codes.size()), c.codes);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.length_only, c.length);
  }
}

TEST(DataMaps, DamagedTableNamesNoMapAndLeavesOutputsUntouched) {
  using Damage = void (*)(MapImage&);
  struct Case {
    const char* what;
    Damage damage;
  } cases[] = {
      {"body offset negative", [](MapImage& t) { t.context()->map_index[0].body_offset = -4; }},
      {"body prefix past the area",
       [](MapImage& t) { t.context()->map_index[0].body_offset = 595; }},
      {"codes past the area", [](MapImage& t) { t.put_body(0, 295, 4, {}); }},
      {"element count negative", [](MapImage& t) { t.put_body(0, -1, 4, {}); }},
      {"more codes than the bound",
       [](MapImage& t) { t.put_body(0, xol::events::kMaxTableMapCodes + 1, 4, {}); }},
      {"map count beyond the slots laid out",
       [](MapImage& t) {
         // The only slot holding 100 lies past map_slots; the search must not reach it.
         t.image()->header.map_slots = 1;
         // The slot for 100 is intact and its body at offset 0 is valid, so only the limit of one
         // slot can make the lookup fail.
         t.context()->map_index[0] = {50, 0, 0};
         t.context()->map_index[1] = {100, 0, 0};
         t.context()->map_header->map_count = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 600-byte area sets the edge cases: offset 595 leaves 5 bytes for a 12-byte prefix, and
    // 295 codes need 12 + 590 = 602 bytes.
    MapImage table(2, 600);  // room for the bound's codes
    table.put_body(0, 2, 4, {1, 2});
    table.add_slot(100, 0);
    // The lookup works before the damage, so the status 12 afterwards comes from the damage alone.
    ASSERT_EQ(look_up(table.context(), 100).status, 0);
    c.damage(table);
    Lookup r = look_up(table.context(), 100);
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.length_status, 12);
    EXPECT_EQ(r.count, 7777);
    EXPECT_EQ(r.length, 7777);
    EXPECT_EQ(r.length_only, 7777);
    EXPECT_EQ(r.codes[0], 7777);
  }
  // A body that exactly fills the area is still a map.
  MapImage exact(1, 12 + 2 * 3);
  // The prefix and three codes take 12 + 6 = 18 bytes, the whole area, so a body may end exactly
  // at its limit.
  exact.put_body(0, 3, 9, {1, 2, 3});
  exact.add_slot(100, 0);
  EXPECT_EQ(look_up(exact.context(), 100).status, 0);
  // A table map without any context names no map.
  EXPECT_EQ(look_up(nullptr, 100).status, 12);
}

}  // namespace
