// Decoding event headers: widths, implied and stored lengths, the extension,
// the -102 shortfall at every limit, and the map lookup in front.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xolsys.h"

namespace {

// A record: 12 unread bytes, first word, map number, flags, then `tail` at 24.
std::vector<uint8_t> make_record(int32_t map, uint32_t flags, std::vector<uint8_t> tail) {
  // The 0x5A fill stays in the first 12 bytes, so a decoder that read them would return visibly
  // wrong values.
  std::vector<uint8_t> r(24 + tail.size(), 0x5A);
  // These land at offsets 12, 16 and 20, directly before the tail.
  int32_t words[3] = {0x11223344, map, static_cast<int32_t>(flags)};
  std::memcpy(r.data() + 12, words, sizeof words);
  for (std::size_t i = 0; i < tail.size(); ++i) r[24 + i] = tail[i];
  return r;
}

std::vector<uint8_t> le32(int32_t v) {
  std::vector<uint8_t> b(4);
  // Copies the host's byte order, so the result is little-endian only on a little-endian machine.
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Flag bits: bit 0 adds four bytes of microseconds to the time, bits 16 to 18 and 19 to 21 give
// the byte widths of the two extra fields, and the length selector starts at bit 22.
constexpr uint32_t kFullTime = 1;
constexpr uint32_t width1(uint32_t w) { return w << 16; }
constexpr uint32_t width2(uint32_t w) { return w << 19; }
constexpr uint32_t kSelector1 = 1u << 22;

struct Decoded {
  StatusCode status;
  EventHeader header;
  int32_t extension[2];
  int32_t consumed;
};

// Takes the map length directly, so these tests need no map table. position and limit count from
// the start of the record; 24 is where the tail begins.
Decoded decode(int32_t map_length, const std::vector<uint8_t>& record, int32_t position,
               int32_t limit) {
  Decoded d;
  // The header pattern and the 99s differ from what decoding yields, so a test can tell an output
  // that was written from one left alone.
  std::memset(&d.header, 0x77, sizeof d.header);
  d.extension[0] = d.extension[1] = 99;
  d.consumed = 99;
  d.status = xol_read_event_header_data(map_length, record.data(), &d.header, d.extension, position,
                                        limit, &d.consumed);
  return d;
}

TEST(EventHeader, DecodesEveryFieldLayout) {
  const auto seconds = le32(1700000000);
  const auto micros = le32(250000);
  // The length is implied by the map or stored in four more bytes. Selector 0 stores lengths 128
  // and 200, selector 1 implies 200, and selector 3 stores 2048. A map length of 0 or below is
  // stored as well, and a stored negative length is followed by eight bytes of extension.
  struct Case {
    const char* what;
    int32_t map_length;
    uint32_t flags;
    std::vector<uint8_t> tail;
    Timestamp time;
    // consumed counts from the tail's start. Full time with widths 1 and 2 gives 8 + 1 + 2 = 11.
    // Widths 7 and 5 give 4 + 7 + 5 = 16, although only the first four bytes of each field are
    // kept. Widths 1, 2 and 4 are sign-extended, so 0xFF reads as -1, but width 3 is not: three
    // 0xFF bytes read as 0x00FFFFFF.
    int32_t extra_1, extra_2, data_length, consumed;
    // Without an extension both words must read -1, not the 99 set by decode().
    int32_t extension[2];
  } cases[] = {
      {"4-byte time, implied length", 4, 0, seconds, {1700000000, 0}, 0, 0, 4, 4, {-1, -1}},
      {"full time, widths 1 and 2",
       4,
       kFullTime | width1(1) | width2(2),
       cat({seconds, micros, {0xFF, 0xFE, 0xFF}}),
       {1700000000, 250000},
       -1,
       -2,
       4,
       11,
       {-1, -1}},
      {"length 200 with selector 0 is stored",
       200,
       0,
       cat({seconds, le32(321)}),
       {1700000000, 0},
       0,
       0,
       321,
       8,
       {-1, -1}},
      {"length 200 with selector 1 is implied",
       200,
       kSelector1,
       cat({seconds, le32(321)}),
       {1700000000, 0},
       0,
       0,
       200,
       4,
       {-1, -1}},
      {"length 127 implied, 128 stored at selector 0",
       128,
       0,
       cat({seconds, le32(5)}),
       {1700000000, 0},
       0,
       0,
       5,
       8,
       {-1, -1}},
      {"length 2048 stored at selector 3",
       2048,
       3u << 22,
       cat({seconds, le32(6)}),
       {1700000000, 0},
       0,
       0,
       6,
       8,
       {-1, -1}},
      {"variable map, stored length 10",
       -1,
       0,
       cat({seconds, le32(10)}),
       {1700000000, 0},
       0,
       0,
       10,
       8,
       {-1, -1}},
      {"variable map, negative length reads the extension",
       -1,
       0,
       cat({seconds, le32(-1), le32(0x01020304), le32(-7)}),
       {1700000000, 0},
       0,
       0,
       -1,
       16,
       {0x01020304, -7}},
      {"width 3 after width 4 has a top byte of 0",
       0,
       width1(4) | width2(3),
       cat({seconds, le32(-2), {0xFF, 0xFF, 0xFF}, le32(9)}),
       {1700000000, 0},
       -2,
       0x00FFFFFF,
       9,
       15,
       {-1, -1}},
      {"widths 7 and 5 keep the first four bytes",
       1,
       width1(7) | width2(5),
       cat({seconds, le32(-3), {1, 2, 3}, le32(12), {0xEE}}),
       {1700000000, 0},
       -3,
       12,
       1,
       16,
       {-1, -1}},
      {"zero map length is stored",
       0,
       0,
       cat({seconds, le32(0)}),
       {1700000000, 0},
       0,
       0,
       0,
       8,
       {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = make_record(7, c.flags, c.tail);
    Decoded d = decode(c.map_length, record, 24, static_cast<int32_t>(record.size()));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.header.first_word, 0x11223344);
    EXPECT_EQ(d.header.map_number, 7);
    EXPECT_EQ(d.header.reserved, 0x77777777) << "third word is not written";
    EXPECT_EQ(d.header.flags, c.flags);
    EXPECT_EQ(d.header.time_stamp.seconds, c.time.seconds);
    EXPECT_EQ(d.header.time_stamp.microseconds, c.time.microseconds);
    EXPECT_EQ(d.header.extra_1, c.extra_1);
    EXPECT_EQ(d.header.extra_2, c.extra_2);
    EXPECT_EQ(d.header.data_length, c.data_length);
    EXPECT_EQ(d.consumed, c.consumed);
    EXPECT_EQ(d.extension[0], c.extension[0]);
    EXPECT_EQ(d.extension[1], c.extension[1]);
  }
}

// Every limit short of the full header gives -102 with the fields decoded so
// far, and never a byte at or past the limit: the record is cut at the limit
// and placed at the end of an exactly sized heap block for the sanitizers.
TEST(EventHeader, EveryShortLimitGivesShortfallWithPartialOutputs) {
  // The tail is 8 bytes of time, 2 and 1 of extra fields, 4 of length and 8 of extension, which
  // makes 47 bytes in all. The map length of -1 forces a stored length, and its value of -9 makes
  // the extension necessary.
  uint32_t flags = kFullTime | width1(2) | width2(1);
  auto full = make_record(
      8, flags, cat({le32(5), le32(6), {0x34, 0x12}, {0x80}, le32(-9), le32(1), le32(2)}));
  // Field ends after position 24: time 32, extra_1 34, extra_2 35, length 39, extension 47.
  for (int32_t limit = 0; limit < static_cast<int32_t>(full.size()); ++limit) {
    SCOPED_TRACE(limit);
    // The block ends at the limit, so reading one byte too far leaves the allocation.
    std::vector<uint8_t> cut(full.begin(), full.begin() + limit);
    cut.shrink_to_fit();
    // Below 24 the position itself lies beyond the cut copy, so the full record is passed. The
    // map_number check further down then shows that the fixed words were not copied.
    const uint8_t* base = limit < 24 ? full.data() : cut.data();
    Decoded d;
    std::memset(&d.header, 0x77, sizeof d.header);
    d.extension[0] = d.extension[1] = 99;
    d.consumed = 99;
    d.status = xol_read_event_header_data(-1, base, &d.header, d.extension, 24, limit, &d.consumed);
    EXPECT_EQ(d.status, -102);
    // Only whole fields count. At limit 33 one byte of extra_1 is readable, yet consumed stays at
    // 8, and the two halves of the time count together. From 39 on only the extension is missing,
    // so consumed stays at 15.
    int32_t expect_consumed = limit < 32   ? 0
                              : limit < 34 ? 8
                              : limit < 35 ? 10
                              : limit < 39 ? 11
                                           : 15;
    EXPECT_EQ(d.consumed, expect_consumed);
    // Both words are set to -1 even when nothing can be decoded, and a partly readable extension
    // is not returned.
    EXPECT_EQ(d.extension[0], -1);
    EXPECT_EQ(d.extension[1], -1);
    if (limit >= 24) {
      EXPECT_EQ(d.header.first_word, 0x11223344);
      EXPECT_EQ(d.header.map_number, 8);
      EXPECT_EQ(d.header.flags, flags);
    } else {
      EXPECT_EQ(d.header.map_number, 0x77777777) << "fixed words lie past the limit";
    }
    if (limit >= 34) {
      // The bytes 0x34, 0x12 are stored low byte first.
      EXPECT_EQ(d.header.extra_1, 0x1234);
    }
    if (limit >= 35) {
      // The single byte 0x80 is sign-extended.
      EXPECT_EQ(d.header.extra_2, -128);
    }
    if (limit >= 39) {
      EXPECT_EQ(d.header.data_length, -9);
    }
  }
  // The full 47 bytes succeed, so the loop above stopped just one byte short.
  EXPECT_EQ(decode(-1, full, 24, static_cast<int32_t>(full.size())).status, 0);
}

TEST(EventHeader, PositionsAndLimitsThatLeaveNothingReadable) {
  auto record = make_record(1, 0, le32(77));
  struct Case {
    // Limits at or before the position leave no bytes, {25, 28} leaves three for a four-byte time,
    // and a negative position is refused. With INT32_MAX and INT32_MIN, a plain limit minus
    // position would overflow.
    int32_t position, limit;
  } cases[] = {{24, 24}, {24, 23}, {26, 25}, {-4, 28}, {INT32_MAX, INT32_MIN}, {25, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.position << " " << c.limit);
    Decoded d = decode(4, record, c.position, c.limit);
    EXPECT_EQ(d.status, -102);
    EXPECT_EQ(d.consumed, 0);
  }
  // Limit equal to position: the three fixed words are copied first.
  Decoded d = decode(4, record, 24, 24);
  EXPECT_EQ(d.header.first_word, 0x11223344);
  EXPECT_EQ(d.header.map_number, 1);
  EXPECT_EQ(d.header.flags, 0u);
}

TEST(EventHeader, MapNumberIsLookedUpFirst) {
  // Map 6 fixes 8 bytes of data, map 16 varies.
  auto fixed = make_record(6, 0, le32(1000));
  // Four bytes of time and four of stored length make 8 consumed, with 33 as the data length. Map
  // 6 implies its length and consumes only the time.
  auto varying = make_record(16, 0, cat({le32(1000), le32(33)}));
  auto no_map = make_record(50, 0, cat({le32(1000), le32(33)}));
  struct Case {
    const std::vector<uint8_t>* record;
    StatusCode status;
    // For the unknown map consumed keeps the 99 set before the call.
    int32_t data_length, consumed;
  } cases[] = {{&fixed, 0, 8, 4}, {&varying, 0, 33, 8}, {&no_map, 12, 0, 99}};
  for (const Case& c : cases) {
    EventHeader header{};
    int32_t extension[2] = {5, 6};
    int32_t consumed = 99;
    // A null context is enough here because maps 6 and 16 are built in.
    StatusCode status = xol_read_event_header(nullptr, c.record->data(), &header, extension, 24,
                                              static_cast<int32_t>(c.record->size()), &consumed);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(consumed, c.consumed);
    if (status == 0) {
      EXPECT_EQ(header.data_length, c.data_length);
      EXPECT_EQ(extension[0], -1);
    } else {
      EXPECT_EQ(extension[0], 5) << "no output is touched when the map is unknown";
      EXPECT_EQ(extension[1], 6);
      EXPECT_EQ(header.first_word, 0);
    }
  }
}

}  // namespace
