// Data-map lookups behind vyr_map_data and vyr_map_data_length.
#pragma once

#include <cstdint>

#include "xolsys.h"

namespace xol::events {

// The most codes a table map may hold.  A caller's code buffer of this many
// 16-bit codes (512 bytes) holds every map the lookup hands out; a body that
// claims more names no map.  The built-in maps hold at most 5.
constexpr std::int32_t kMaxTableMapCodes = XOL_MAP_MAX_CODES;

// 0 with the outputs stored, or 12 (no map) with every output untouched.
std::int32_t map_data(const AttachContext* context, std::int32_t map, std::int16_t* codes,
                      std::int32_t* element_count, std::int32_t* record_length);
std::int32_t map_data_length(const AttachContext* context, std::int32_t map,
                             std::int32_t* record_length);

}  // namespace xol::events
