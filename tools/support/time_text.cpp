/*
 * Converts between text and the Timestamp pair of 32-bit seconds and microseconds. parse_time
 * picks the form: the open words, ISO 8601 through parse_iso, or plain epoch seconds. The small
 * readers digits, literal and fraction share one position that moves on only past text they
 * accept, so parse_iso can chain them and then require that nothing is left. format_time goes the
 * other way and follows a process-wide switch that parsing ignores.
 */
#include "tools/support/time_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

// A plain bool without a lock, so use_iso_times belongs before any thread that formats times.
bool g_iso = false;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, hence era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. 1970-01-01 becomes year 1969, month 10: doy 306, yoe 369, doe 135080,
  // and with era 4 the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. The last term keeps day 146096, the final one of an
  // era, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2));
}

// `count` digits at text[at]; advances at.
bool digits(const std::string& text, std::size_t* at, int count, int* value) {
  // On failure neither the position nor the value changes.
  if (*at + static_cast<std::size_t>(count) > text.size()) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[*at + static_cast<std::size_t>(i)];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *at += static_cast<std::size_t>(count);
  *value = v;
  return true;
}

bool literal(const std::string& text, std::size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

// The fraction after a '.', up to 6 digits, as microseconds.
bool fraction(const std::string& text, std::size_t* at, std::int32_t* micros) {
  *micros = 0;
  if (*at >= text.size() || text[*at] != '.') return true;
  ++*at;
  int n = 0;
  while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at]))) {
    // A seventh digit is refused, not rounded away.
    if (++n > 6) return false;
    *micros = *micros * 10 + (text[*at] - '0');
    ++*at;
  }
  if (n == 0) return false;
  // Pads to six places: ".25" reads as 25 and becomes 250000.
  for (; n < 6; ++n) *micros *= 10;
  return true;
}

bool seconds_to_timestamp(std::int64_t seconds, std::int32_t micros, Timestamp* time) {
  // Tested in 64 bits after the zone offset is applied, so the limit holds for the UTC time.
  if (seconds < INT32_MIN || seconds > INT32_MAX) return false;
  *time = Timestamp{static_cast<std::int32_t>(seconds), micros};
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.ffffff](Z|+HH:MM|-HH:MM|+HHMM|-HHMM); a blank may
// stand for the T.
bool parse_iso(const std::string& text, Timestamp* time) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, &at, 4, &year) || !literal(text, &at, '-') || !digits(text, &at, 2, &month) ||
      !literal(text, &at, '-') || !digits(text, &at, 2, &day))
    return false;
  // A failed literal leaves the position alone, so the blank is tried on the same character.
  if (!literal(text, &at, 'T') && !literal(text, &at, ' ')) return false;
  if (!digits(text, &at, 2, &hour) || !literal(text, &at, ':') || !digits(text, &at, 2, &minute) ||
      !literal(text, &at, ':') || !digits(text, &at, 2, &second))
    return false;
  std::int32_t micros = 0;
  if (!fraction(text, &at, &micros)) return false;
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month test must come first, as it guards the index into kMonthDays.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return false;
  int offset = 0;  // seconds east of UTC
  if (literal(text, &at, 'Z')) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '+' ? 1 : -1;
    int oh = 0, om = 0;
    if (!digits(text, &at, 2, &oh)) return false;
    // The result is ignored because the colon is optional.
    literal(text, &at, ':');
    if (!digits(text, &at, 2, &om) || oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (at != text.size()) return false;
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      std::int64_t{3600} * hour + std::int64_t{60} * minute + second - offset;
  return seconds_to_timestamp(seconds, micros, time);
}

}  // namespace

bool parse_time(const std::string& text, Timestamp* time, bool allow_open) {
  if (allow_open && (text == "open" || text == "-")) {
    *time = Timestamp{-1, -1};
    return true;
  }
  // The length test guards text[4].
  if (text.size() >= 10 && text[4] == '-') return parse_iso(text, time);
  const std::size_t dot = text.find('.');
  int32_t seconds = 0;
  // Without a dot the whole text is taken; ".5" fails because parse_int32 refuses empty text.
  if (!parse_int32(text.substr(0, dot), &seconds)) return false;
  std::size_t at = dot == std::string::npos ? text.size() : dot;
  std::int32_t micros = 0;
  if (!fraction(text, &at, &micros) || at != text.size()) return false;
  *time = Timestamp{seconds, micros};
  return true;
}

void use_iso_times(bool iso) { g_iso = iso; }

std::string format_time(const Timestamp& time) {
  if (time.seconds == -1) return "open";
  char buffer[48];
  if (!g_iso) {
    std::snprintf(buffer, sizeof buffer, "%d.%06d", time.seconds, time.microseconds);
    return buffer;
  }
  const std::int64_t s = time.seconds;
  // Rounds down so that rest stays within 0 to 86399: s = -2 gives day -1 and rest 86398, which is
  // 23:59:58.
  std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  const std::int64_t rest = s - days * 86400;
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, &y, &m, &d);
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", y, m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60), time.microseconds);
  return buffer;
}

}  // namespace xoltool
