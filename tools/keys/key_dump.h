// Which records `xolkey dump` lists: every one, or one point's (--id), or
// those that cover part of a span of time (--from, --to), both bounds
// included.  A record covers the span from its start to its end (an open
// end: to the present), so the record a point had at FROM is listed too.
#pragma once

#include <string>

#include "xolsys.h"

namespace xoltool {

struct DumpRange {
  bool has_id = false;
  int32_t id = 0;
  bool has_from = false;
  Timestamp from{};
  bool has_to = false;
  Timestamp to{};

  bool everything() const { return !has_id && !has_from && !has_to; }
  // Whether the record is listed.
  bool takes(const KeyRecord& record) const;
};

// Takes one of "--id", "--from", "--to" with its value; false with the
// reason in *error for a value that is no point id or time, or a range
// whose FROM lies after its TO.
bool set_dump_bound(const std::string& option, const std::string& value, DumpRange* range,
                    std::string* error);

}  // namespace xoltool
