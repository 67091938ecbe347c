/*
 * Converts key records between CSV lines and KeyRecord, and words the refusal of a held key.
 * parse_key_line checks the field count, then each field, then the order of start and end.
 * format_key writes all seven fields, a count that parse_key_line accepts.
 */
#include "tools/keys/key_records.h"

#include <sstream>
#include <vector>

#include "tools/support/tool_support.h"

namespace xoltool {

// Works on a local record and copies it out at the very end, so *record is untouched when false is
// returned.
bool parse_key_line(const std::string& line, KeyRecord* record, std::string* error) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) {
    while (!field.empty() && (field.back() == ' ' || field.back() == '\r')) field.pop_back();
    while (!field.empty() && field.front() == ' ') field.erase(0, 1);
    fields.push_back(field);
  }
  // getline gives no field after a final comma: "5,100," would count as two fields. The added
  // empty one makes it three, so the end time is what gets judged.
  if (!line.empty() && line.back() == ',') fields.push_back("");
  if (fields.size() != 3 && fields.size() != 7) {
    *error = "expected 3 or 7 fields (id,start,end[,aux1,aux2,aux3,aux4]), found " +
             std::to_string(fields.size());
    return false;
  }
  KeyRecord parsed{};
  if (!parse_int32(fields[0], &parsed.id)) {
    *error = "point id '" + fields[0] + "' is not a 32-bit number";
    return false;
  }
  if (!parse_time(fields[1], &parsed.start, false) || parsed.start.seconds == -1) {
    *error = "start time '" + fields[1] + "' is " + kTimeForms;
    return false;
  }
  if (!parse_time(fields[2], &parsed.end, true)) {
    *error = "end time '" + fields[2] + "' is " + kTimeForms + " nor open";
    return false;
  }
  if (!end_follows_start(parsed)) {
    *error = "end " + format_time(parsed.end) + " lies before start " + format_time(parsed.start);
    return false;
  }
  int32_t* aux[4] = {&parsed.aux1, &parsed.aux2, &parsed.aux3, &parsed.aux4};
  for (std::size_t i = 3; i < fields.size(); ++i) {
    // Field 3 is aux1: index 0 in the array, and i - 2 gives the 1 in the message.
    if (!parse_int32(fields[i], aux[i - 3])) {
      *error = "aux" + std::to_string(i - 2) + " '" + fields[i] + "' is not a 32-bit number";
      return false;
    }
  }
  *record = parsed;
  return true;
}

bool end_follows_start(const KeyRecord& record) {
  const Timestamp& s = record.start;
  const Timestamp& e = record.end;
  if (e.seconds == -1) return true;
  // Microseconds decide only when the seconds are equal. With a start of 100.5, an end of 100.5
  // passes and one of 100.4 does not.
  return e.seconds != s.seconds ? e.seconds > s.seconds : e.microseconds >= s.microseconds;
}

std::string format_key(const KeyRecord& record) {
  return std::to_string(record.id) + "," + format_time(record.start) + "," +
         format_time(record.end) + "," + std::to_string(record.aux1) + "," +
         std::to_string(record.aux2) + "," + std::to_string(record.aux3) + "," +
         std::to_string(record.aux4);
}

std::string key_held_text(const KeyRecord& record) {
  return "insert refused: a record with key " + std::to_string(record.id) + " " +
         format_time(record.start) + " exists (--allow-duplicates inserts it anyway)";
}

}  // namespace xoltool
