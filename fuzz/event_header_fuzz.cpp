// Event-header decoding over arbitrary records, flags, positions and limits.
// The record is an exactly sized heap copy, so a read at or past the end
// (the limit never exceeds it) is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "xolsys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  std::int32_t words[3];
  std::memcpy(words, data, sizeof words);
  std::vector<std::uint8_t> record(data + 12, data + size);
  std::int32_t record_size = static_cast<std::int32_t>(record.size());
  std::int32_t limit = words[2];
  if (limit > record_size) limit = record_size;
  EventHeader header;
  std::int32_t extension[2];
  std::int32_t consumed = 0;
  const std::uint8_t* base = record.empty() ? data : record.data();
  std::int32_t status =
      xol_read_event_header_data(words[0], base, &header, extension, words[1], limit, &consumed);
  if (status == 0 && (consumed < 4 || consumed > 8 + 7 + 7 + 4 + 8)) __builtin_trap();
  status = xol_read_event_header(nullptr, base, &header, extension, words[1], limit, &consumed);
  if (status != 0 && status != -102 && status != 12) __builtin_trap();
  return 0;
}
