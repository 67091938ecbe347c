/*
 * Loads table maps from text and lays them out as the image's map table. The steps depend on each
 * other: read_map_file sorts the maps, map_table_size works out the room, and write_map_table must
 * be given the same maps and that size. The bodies are packed one after another and found through
 * offsets in the index.
 */
#include "tools/support/map_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/support/tool_support.h"
#include "xolsys.h"

namespace xoltool {

bool read_map_file(const std::string& path, std::vector<TableMap>* maps, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open the map file " + path;
    return false;
  }
  maps->clear();
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    const std::string where = path + " line " + std::to_string(line_number) + ": ";
    // Commas become blanks, so "100,8,1 2" splits into four fields and repeated commas count as
    // one separator.
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream words(line);
    std::string word;
    std::vector<std::string> fields;
    while (words >> word) fields.push_back(word);
    // The empty test must come first, as it guards fields[0]. A '#' further along a line starts no
    // comment; it is parsed as a field and refused.
    if (fields.empty() || fields[0][0] == '#') continue;
    TableMap map;
    if (!parse_int32(fields[0], &map.number) || map.number < 100) {
      *error = where + "map number '" + fields[0] + "' is not a number of 100 or more";
      return false;
    }
    if (fields.size() < 2 || !parse_int32(fields[1], &map.record_length) ||
        map.record_length < -1) {
      *error = where + "record length missing or not -1 or more";
      return false;
    }
    // The subtraction cannot wrap, because fewer than two fields was refused above.
    if (fields.size() - 2 > kMaxMapCodes) {
      *error = where + "more than " + std::to_string(kMaxMapCodes) + " element codes";
      return false;
    }
    for (std::size_t i = 2; i < fields.size(); ++i) {
      int32_t code = 0;
      if (!parse_int32(fields[i], &code) || code < INT16_MIN || code > INT16_MAX) {
        *error = where + "element code '" + fields[i] + "' is not a 16-bit number";
        return false;
      }
      map.codes.push_back(static_cast<int16_t>(code));
    }
    for (const auto& other : *maps) {
      if (other.number == map.number) {
        *error = where + "map " + std::to_string(map.number) + " is defined twice";
        return false;
      }
    }
    maps->push_back(std::move(map));
  }
  // write_map_table takes the last map's number as the highest, which holds only in this order.
  std::sort(maps->begin(), maps->end(),
            [](const TableMap& a, const TableMap& b) { return a.number < b.number; });
  return true;
}

MapTableImage map_table_size(const std::vector<TableMap>& maps) {
  // Room beyond the loaded maps for the programs that add maps later.
  MapTableImage size;
  size.slots = static_cast<int32_t>(maps.size()) + 16;
  std::size_t bytes = 0;
  for (const auto& map : maps) bytes += sizeof(MapBody) + 2 * map.codes.size();
  // Rounded to 8 bytes so that the first repository block is aligned.
  size.data_size = static_cast<int32_t>((bytes + 1024 + 7) / 8 * 8);
  return size;
}

void write_map_table(const std::vector<TableMap>& maps, const MapTableImage& size, uint8_t* image) {
  MapTableHeader header{};
  header.map_count = static_cast<int32_t>(maps.size());
  header.highest_map = maps.empty() ? 0 : maps.back().number;
  std::memcpy(image + 84, &header, sizeof header);
  uint8_t* index = image + 96;
  // Data starts after all the slots, spare ones included, so filling a spare slot moves no body.
  // Two maps get 18 slots, which puts the data at 96 + 216 = 312.
  uint8_t* data = index + 12 * static_cast<std::size_t>(size.slots);
  int32_t offset = 0;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // The offset counts from the start of the data area, not of the image.
    MapIndexEntry entry{maps[i].number, offset, 0};
    std::memcpy(index + 12 * i, &entry, sizeof entry);
    MapBody body{static_cast<int32_t>(maps[i].codes.size()), 0, maps[i].record_length};
    std::memcpy(data + offset, &body, sizeof body);
    std::memcpy(data + offset + sizeof body, maps[i].codes.data(), 2 * maps[i].codes.size());
    offset += static_cast<int32_t>(sizeof body + 2 * maps[i].codes.size());
  }
}

}  // namespace xoltool
