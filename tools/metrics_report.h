// The lock-metrics data of every lock object, read through the library's
// query functions, and its two renderings: a report for people and the
// OpenMetrics text format for a monitoring system's text-file collector.
#pragma once

#include <string>
#include <vector>

#include "xolsys.h"

namespace xoltool {

struct LockObject {
  std::string label;       // "event queue", "map table", "archives KHORUS"
  std::string kind;        // "event_queue", "map_table", "archives"
  std::string repository;  // archives only
  std::vector<LockCounters> counters;
};

struct MetricsSnapshot {
  LockMetricsHeader header{};
  std::vector<LockProcessEntry> processes;
  std::vector<LockObject> objects;
};

// Reads the queue, map and archives data (archives of `only_rep`, or of every
// repository when it is -1).  Returns the first failing status (-5048 while
// collection is off).
StatusCode read_snapshot(const AttachContext& context, int32_t capacity, int32_t only_rep,
                         MetricsSnapshot* snapshot);

std::string render_report(const MetricsSnapshot& snapshot);
std::string render_openmetrics(const MetricsSnapshot* snapshot, int32_t mode);

// A module's name when the display flag asks for names, else its number.
std::string module_label(ModuleId module, bool names);

}  // namespace xoltool
