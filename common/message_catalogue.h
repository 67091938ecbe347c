// The process-wide message catalogue: status codes and their texts, loaded
// from "$xol/text/message.txt".
//
// message.txt is read with vyr_config_get (blank lines and lines beginning
// with '#' are skipped).  Its data lines are the number of messages N
// (1..127), then N pairs: the code in decimal, then its text.  The pairs are
// listed in descending order of code (-102 before -103 before -1072): the
// lookup is a binary search that relies on it.
//
// Layout of one slot, as the catalogue has always held it:
//   off size field
//     0    4 code
//     4   80 text, NUL-terminated (at most 79 characters; longer texts are cut)
#pragma once

#include <cstdint>

namespace xol {

struct MessageEntry {
  std::int32_t code;
  char text[80];
};
static_assert(sizeof(MessageEntry) == 84);

constexpr int kMessageSlots = 128;
constexpr int kMaxMessages = 127;

// The entries in use (for tests and checks).
int message_count();
const MessageEntry* message_entries();

}  // namespace xol
