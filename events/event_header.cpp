// Event headers: the fixed words near the start of an event record and the
// compact header that follows at the caller's position.
//
//   | Offset   | Bytes | Content                                      |
//   |        0 |    12 | not read here                                |
//   |       12 |     4 | first word                                   |
//   |       16 |     4 | map number                                   |
//   |       20 |     4 | flags                                        |
//   | position |   var | compact header: time stamp (8, or 4 with     |
//   |          |       | flag bit 0 clear), small value 1 (bits 16-18 |
//   |          |       | give 0..7 bytes), small value 2 (bits 19-21),|
//   |          |       | data length (4, unless the map fixes it),    |
//   |          |       | extension (8, only after a negative length)  |
//
// The readable bytes of the record are [0, limit).  No byte at or past the
// limit is ever read, whatever the flags: every field, and the three fixed
// words too, is read only when it fits wholly below the limit, and a negative
// position or a limit below the position leaves nothing readable.  A field
// that does not fit ends the decoding with -102; what was decoded so far stays
// in the outputs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "events/data_maps.h"
#include "xolsys.h"

static_assert(sizeof(EventHeader) == 36);
static_assert(offsetof(EventHeader, time_stamp) == 12);
static_assert(offsetof(EventHeader, flags) == 20);
static_assert(offsetof(EventHeader, data_length) == 32);

namespace xol::events {
namespace {

constexpr std::int32_t kShort = -102;
constexpr std::int64_t kFixedWordsEnd = 24;  // first word, map number, flags

// A cursor over [0, limit) of one record.
class Reader {
 public:
  Reader(const std::uint8_t* record, std::int64_t offset, std::int64_t limit)
      : record_(record), offset_(offset), limit_(limit) {}

  // Copies n bytes at the cursor and advances; false when they do not fit.
  bool take(void* out, std::int64_t n) {
    if (offset_ < 0 || offset_ >= limit_ || limit_ - offset_ < n) return false;
    std::memcpy(out, record_ + offset_, static_cast<std::size_t>(n));
    offset_ += n;
    return true;
  }

 private:
  const std::uint8_t* record_;
  std::int64_t offset_;
  std::int64_t limit_;
};

std::int32_t word_at(const std::uint8_t* record, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

// The value of a small field of `width` bytes (1 to 7) held in bytes[].
std::int32_t small_value(const std::uint8_t* bytes, unsigned width) {
  switch (width) {
    case 1:
      return static_cast<std::int8_t>(bytes[0]);
    case 2: {
      std::int16_t v;
      std::memcpy(&v, bytes, 2);
      return v;
    }
    case 3:
      return static_cast<std::int32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16));
    default: {  // 4 to 7: the first four bytes
      std::int32_t v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
  }
}

// Reads one small field of `width` bytes into *value, counting what it took.
bool read_small(Reader& reader, unsigned width, std::int32_t* value, std::int32_t* consumed) {
  if (width == 0) {
    *value = 0;
    return true;
  }
  std::uint8_t bytes[7];
  if (!reader.take(bytes, width)) return false;
  *value = small_value(bytes, width);
  *consumed += static_cast<std::int32_t>(width);
  return true;
}

}  // namespace

std::int32_t read_event_header_data(std::int32_t record_length, const std::uint8_t* record,
                                    EventHeader* header, std::int32_t extension[2],
                                    std::int32_t position, std::int32_t limit,
                                    std::int32_t* consumed) {
  if (record == nullptr || header == nullptr || extension == nullptr || consumed == nullptr) {
    return kShort;
  }
  *consumed = 0;
  extension[0] = -1;
  extension[1] = -1;
  if (limit < kFixedWordsEnd) return kShort;
  header->first_word = word_at(record, 12);
  header->map_number = word_at(record, 16);
  std::uint32_t flags = static_cast<std::uint32_t>(word_at(record, 20));
  header->flags = flags;

  Reader reader(record, position, limit);
  if (flags & 1u) {
    std::int32_t words[2];
    if (!reader.take(words, 8)) return kShort;
    header->time_stamp.seconds = words[0];
    header->time_stamp.microseconds = words[1];
    *consumed += 8;
  } else {
    std::int32_t seconds;
    if (!reader.take(&seconds, 4)) return kShort;
    header->time_stamp.seconds = seconds;
    header->time_stamp.microseconds = 0;
    *consumed += 4;
  }
  if (!read_small(reader, (flags >> 16) & 7u, &header->extra_1, consumed)) return kShort;
  if (!read_small(reader, (flags >> 19) & 7u, &header->extra_2, consumed)) return kShort;

  std::uint32_t selector = (flags >> 22) & 3u;
  std::int32_t implied_below = selector == 0 ? 128 : 2048;
  if (record_length > 0 && record_length < implied_below) {
    header->data_length = record_length;
    return 0;
  }
  std::int32_t length;
  if (!reader.take(&length, 4)) return kShort;
  header->data_length = length;
  *consumed += 4;
  if (length >= 0) return 0;
  std::int32_t words[2];
  if (!reader.take(words, 8)) return kShort;
  extension[0] = words[0];
  extension[1] = words[1];
  *consumed += 8;
  return 0;
}

std::int32_t read_event_header(const AttachContext* context, const std::uint8_t* record,
                               EventHeader* header, std::int32_t extension[2],
                               std::int32_t position, std::int32_t limit, std::int32_t* consumed) {
  // Without the fixed words there is no map number to look up.
  if (record == nullptr || limit < kFixedWordsEnd) {
    return read_event_header_data(0, record, header, extension, position, limit, consumed);
  }
  std::int32_t record_length = 0;
  std::int32_t status = map_data_length(context, word_at(record, 16), &record_length);
  if (status != 0) return status;
  return read_event_header_data(record_length, record, header, extension, position, limit,
                                consumed);
}

}  // namespace xol::events

extern "C" {

StatusCode xol_read_event_header(const AttachContext* context, const uint8_t* record,
                                 EventHeader* header, int32_t extension[2], int32_t position,
                                 int32_t limit, int32_t* consumed) {
  return xol::events::read_event_header(context, record, header, extension, position, limit,
                                        consumed);
}

StatusCode xol_read_event_header_data(int32_t record_length, const uint8_t* record,
                                      EventHeader* header, int32_t extension[2], int32_t position,
                                      int32_t limit, int32_t* consumed) {
  return xol::events::read_event_header_data(record_length, record, header, extension, position,
                                             limit, consumed);
}

}  // extern "C"
