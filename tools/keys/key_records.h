// Key records as the key-file tool reads and writes them: one CSV line
// "id,start,end[,aux1,aux2,aux3,aux4]" with times as SECONDS[.FRACTION] or
// ISO 8601 with a zone, and "open" (or "-") for an open end.  dump writes
// the same lines that load reads.
#pragma once

#include <string>

#include "xolsys.h"

namespace xoltool {

// Parses one line; false with the reason in *error.  A record whose end lies
// before its start is refused.
bool parse_key_line(const std::string& line, KeyRecord* record, std::string* error);
// An open end, or an end at or after the start.
bool end_follows_start(const KeyRecord& record);
std::string format_key(const KeyRecord& record);
// Why a record whose key (id and start) the file holds was not inserted.
std::string key_held_text(const KeyRecord& record);

}  // namespace xoltool
