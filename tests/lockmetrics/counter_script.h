// A performance counter under the test's control: each read takes the next
// scripted value, and once the script is used up returns `now`.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>

#include "platform/clock.h"

namespace xol::test {

struct CounterScript {
  static inline std::deque<std::int64_t> script;
  static inline std::int64_t now = 1000000000000;  // positive: 0 means "no stamp"

  static std::int64_t read() {
    if (script.empty()) return now;
    const std::int64_t value = script.front();
    script.pop_front();
    return value;
  }
  static void install() { platform::set_counter_hook(&read); }
  static void add(std::initializer_list<std::int64_t> values) {
    script.insert(script.end(), values);
  }
};

constexpr std::int64_t kMicro = 1000;  // ticks per microsecond
constexpr std::int64_t kSecond = 1000000000;

}  // namespace xol::test
