/*
 * Decides which records a dump prints, from a range built up one option at a time. set_dump_bound
 * fills a bound and its has_ flag, and takes() then tests a record against whichever bounds are
 * set.
 */
#include "tools/keys/key_dump.h"

#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

bool before(const Timestamp& a, const Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.microseconds < b.microseconds;
}

}  // namespace

bool DumpRange::takes(const KeyRecord& record) const {
  if (has_id && record.id != id) return false;
  if (has_to && before(to, record.start)) return false;
  const bool open_end = record.end.seconds == -1;
  // With FROM 100 and TO 200, a record from 50 to 100 is listed, since touching a bound counts;
  // one from 50 to 99 is not.
  return !has_from || open_end || !before(record.end, from);
}

bool set_dump_bound(const std::string& option, const std::string& value, DumpRange* range,
                    std::string* error) {
  if (option == "--id") {
    if (!parse_int32(value, &range->id)) {
      *error = "--id '" + value + "' is not a 32-bit number";
      return false;
    }
    range->has_id = true;
    return true;
  }
  Timestamp& time = option == "--from" ? range->from : range->to;
  if (!parse_time(value, &time, false) || time.seconds == -1) {
    *error = option + " '" + value + "' is " + kTimeForms;
    return false;
  }
  (option == "--from" ? range->has_from : range->has_to) = true;
  // Tested after each time bound, so FROM and TO may come in either order.
  if (range->has_from && range->has_to && before(range->to, range->from)) {
    *error = "--from " + format_time(range->from) + " lies after --to " + format_time(range->to);
    return false;
  }
  return true;
}

}  // namespace xoltool
