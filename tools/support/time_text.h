// Times as the tools read and write them: epoch seconds with an optional
// fraction ("1700000000.25"), or ISO 8601 with a zone ("2023-11-14T22:13:20Z",
// "2023-11-14T23:13:20.25+01:00").  Key-file times are 32-bit seconds and
// microseconds, so only 1901-12-13 to 2038-01-19 (UTC) can be written.
#pragma once

#include <string>

#include "xolsys.h"

namespace xoltool {

// Either form; "open" or "-" give the absent time (-1, -1) when allow_open
// is set.  A time without a zone is refused: local time would make the same
// text mean different records on different hosts.
bool parse_time(const std::string& text, Timestamp* time, bool allow_open);
// The forms parse_time reads, for messages: "neither SECONDS[.FRACTION] nor
// ...".
inline constexpr const char kTimeForms[] =
    "neither SECONDS[.FRACTION] nor an ISO 8601 time with a zone (2026-01-31T12:00:00Z)";

// How format_time writes times, for the whole process: epoch seconds (the
// default, which load reads back) or ISO 8601 in UTC.
void use_iso_times(bool iso);
std::string format_time(const Timestamp& time);

}  // namespace xoltool
