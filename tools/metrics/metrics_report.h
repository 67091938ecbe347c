// The lock-metrics data of every lock object, read through the library's
// query functions, summed into series, and its renderings: a report for
// people (compact, or with details), the OpenMetrics and Prometheus text
// formats for monitoring systems, JSON, and a live HTML page.
#pragma once

#include <cstdint>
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
  std::string instance;  // the instance's name, a label of every series
  LockMetricsHeader header{};
  std::vector<LockProcessEntry> processes;
  std::vector<LockObject> objects;
};

// Reads the queue, map and archives data; with only_rep >= 0 the archives
// of that repository alone.  Returns the first failing status (-5048 while
// collection is off).
StatusCode read_snapshot(const AttachContext& context, int32_t capacity, int32_t only_rep,
                         MetricsSnapshot* snapshot);

// One series of a lock: a process (per_process) or every process of one
// executable name, summed.
struct SeriesCounts {
  std::string process;  // executable name, as the process table holds it
  int32_t pid = 0;      // per process only
  uint64_t wait[4] = {};
  uint64_t hold[4] = {};
  int64_t wait_sum = 0;  // microseconds
  int64_t hold_sum = 0;
  int32_t longest_hold = 0;  // microseconds
  ModuleId longest_module = 0;
  uint64_t waits() const { return wait[0] + wait[1] + wait[2] + wait[3]; }
  uint64_t holds() const { return hold[0] + hold[1] + hold[2] + hold[3]; }
  void add(const LockCounters& counters);
};

struct LockSummary {
  const LockObject* object = nullptr;
  std::vector<SeriesCounts> series;  // busiest first
  SeriesCounts total;                // every process; `process` names the longest holder
  std::vector<std::pair<ModuleId, uint64_t>> modules;  // locks taken per module
  bool taken() const { return total.waits() + total.holds() > 0; }
};

// The series of every lock object.  A series exists for a process that is
// attached or has counts; summed by executable name unless per_process.
std::vector<LockSummary> summarize(const MetricsSnapshot& snapshot, bool per_process);

// A module's name when the display flag asks for names, else its number.
std::string module_label(ModuleId module, bool names);
// Microseconds with a unit people read at a glance: "850 us", "2.5 ms", "3 s".
std::string duration_text(double micros);
// A bucket's range for people: "<= 50 us", "<= 5 ms", "> 10 ms".
std::string bucket_label(const BucketBound* bounds, int bucket);

// The report: per lock taken, a compact block (totals, histograms in one
// line each, the busiest processes), or with `details` the table per
// process and the histograms as bars.
std::string render_report(const MetricsSnapshot& snapshot, bool details);

// The exposition for a scrape or a text-file collector: OpenMetrics
// (application/openmetrics-text) or the Prometheus text format 0.0.4.
// snapshot nullptr: collection is off (`mode` says so).
enum class Exposition { kOpenMetrics, kPrometheus };
std::string render_exposition(const std::string& instance, const MetricsSnapshot* snapshot,
                              int32_t mode, bool per_process, Exposition format);
// Its content type.
const char* exposition_type(Exposition format);

// The figures of the report as JSON (every lock taken, with its buckets,
// totals, longest hold and busiest processes).
std::string render_json(const std::string& instance, const MetricsSnapshot* snapshot,
                        int32_t mode, bool per_process);

// The live page: per lock taken, its wait and hold histograms as inline SVG
// bars with counts and units, the longest hold and the busiest processes;
// it reloads itself every `refresh_seconds`.  `render` numbers the pages a
// server gave (the body's data-render), so a reload can be told.
std::string render_page(const std::string& instance, const MetricsSnapshot* snapshot,
                        int32_t mode, int refresh_seconds, long render);

// Text that is always valid UTF-8: each byte of an invalid sequence becomes
// the four characters \xHH.
std::string valid_utf8(const std::string& text);

}  // namespace xoltool
