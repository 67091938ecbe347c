// The text file of table maps that the history server loads into the map
// table of the shared image.
//
// One map per data line: the map number (100 or more, each at most once),
// the record length in bytes (-1 when it varies), then the 16-bit element
// codes, separated by blanks or commas.  Blank lines and lines starting with
// '#' are skipped.  Example:
//
//   # number  length  codes...
//   100       8       1 2 14 14
//   230       -1      51 0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xolsys.h"

namespace xoltool {

struct TableMap {
  int32_t number = 0;
  int32_t record_length = 0;
  std::vector<int16_t> codes;
};

// Longest code list of one map: the library's lookup answers "no map" for a
// longer one.
constexpr std::size_t kMaxMapCodes = XOL_MAP_MAX_CODES;

// Reads the file; maps come back sorted by number.  On failure returns false
// with one line in *error naming the file and line.
bool read_map_file(const std::string& path, std::vector<TableMap>* maps, std::string* error);

// Map table bytes for the image: index slots and the data area.
struct MapTableImage {
  int32_t slots = 0;
  int32_t data_size = 0;
};
MapTableImage map_table_size(const std::vector<TableMap>& maps);
// Writes header, index and bodies at image + 84.
void write_map_table(const std::vector<TableMap>& maps, const MapTableImage& size, uint8_t* image);

}  // namespace xoltool
