// Conversions between counter ticks and microseconds, and the choice of a
// latency bucket.  The conversions truncate toward zero like
// ticks x 1000000 / frequency computed exactly, and never overflow when the
// result fits 64 bits: the whole seconds and the remainder are scaled apart.
#pragma once

#include <cstdint>

#include "xolsys.h"

namespace xol::lockmetrics {

constexpr std::int64_t kMicrosPerSecond = 1000000;

constexpr std::int64_t ticks_to_micros(std::int64_t ticks, std::int64_t frequency) {
  // The platform's counter counts nanoseconds: a division by a constant.
  if (frequency == 1000000000) return ticks / 1000;
  const std::int64_t seconds = ticks / frequency;
  const std::int64_t rest = ticks % frequency;  // |rest| < frequency
  std::int64_t fraction;
  if (frequency <= INT64_MAX / kMicrosPerSecond) {
    fraction = rest * kMicrosPerSecond / frequency;
  } else {
    fraction =
        static_cast<std::int64_t>(static_cast<__int128>(rest) * kMicrosPerSecond / frequency);
  }
  return seconds * kMicrosPerSecond + fraction;
}

constexpr std::int64_t micros_to_ticks(std::int64_t micros, std::int64_t frequency) {
  const std::int64_t seconds = micros / kMicrosPerSecond;
  const std::int64_t rest = micros % kMicrosPerSecond;
  const std::int64_t fraction =
      static_cast<std::int64_t>(static_cast<__int128>(rest) * frequency / kMicrosPerSecond);
  return seconds * frequency + fraction;
}

// The first bucket whose maximum is at least `micros`; bucket 3 when the time
// exceeds every maximum.  The minimums play no part.
inline int choose_bucket(const BucketBound* bounds, std::int64_t micros) {
  for (int i = 0; i < 3; ++i) {
    if (static_cast<std::int64_t>(bounds[i].maximum) >= micros) return i;
  }
  return 3;
}

}  // namespace xol::lockmetrics
