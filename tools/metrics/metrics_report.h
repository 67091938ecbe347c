// The lock-metrics data of every lock object, read through the library's
// query functions, summed into series, and its renderings: a report for
// people (compact, or with details), the OpenMetrics and Prometheus text
// formats for monitoring systems, JSON, and a live HTML page.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "xolsys.h"

namespace xoltool {

struct LockObject {
  std::string label;       // "event queue", "map table", "archives KHORUS"
  std::string kind;        // "event_queue", "map_table", "archives"
  std::string repository;  // archives only
  // The process table as copied with these counters (one copy per lock
  // object: a process may leave between the copies of two objects).
  std::vector<LockProcessEntry> processes;
  std::vector<LockCounters> counters;
  int32_t index = -1;  // archives: the repository's index
};

struct MetricsSnapshot {
  std::string instance;  // the instance's name, a label of every series
  LockMetricsHeader header{};
  std::vector<LockProcessEntry> processes;
  std::vector<LockObject> objects;
};

// The names of the image's repositories, in their order.
std::vector<std::string> repository_names(const AttachContext& context);

// Reads the queue, map and archives data of the repositories named (the
// image's, in order); with only_rep >= 0 the archives of that repository
// alone.  Returns the first failing status (-5048 while collection is off).
StatusCode read_snapshot(const std::vector<std::string>& repositories, int32_t capacity,
                         int32_t only_rep, MetricsSnapshot* snapshot);
inline StatusCode read_snapshot(const AttachContext& context, int32_t capacity, int32_t only_rep,
                                MetricsSnapshot* snapshot) {
  return read_snapshot(repository_names(context), capacity, only_rep, snapshot);
}

// A lock object's label for people: "event queue", "map table",
// "archives KHORUS (repository 0)".
std::string lock_label(const std::string& kind, const std::string& repository, int32_t index);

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
  // serve: the longest hold seen to end within the recent window.
  int32_t recent_longest = 0;
  // The collecting server's own entry (its samples take the event-queue lock).
  bool collector = false;
  uint64_t waits() const { return wait[0] + wait[1] + wait[2] + wait[3]; }
  uint64_t holds() const { return hold[0] + hold[1] + hold[2] + hold[3]; }
  void add(const LockCounters& counters);
  // Adds another series' counts; the longer longest hold stays.
  void merge(const SeriesCounts& other);
};

// Whether a table entry makes a series: its process is attached, or it holds
// counts (those of a process that ended, kept while a collector runs).
bool entry_shown(const LockProcessEntry& process, const LockCounters& counters);

struct LockSummary {
  const LockObject* object = nullptr;
  std::vector<SeriesCounts> series;  // busiest first
  SeriesCounts total;                // every process; `process` names the longest holder
  std::vector<std::pair<ModuleId, uint64_t>> modules;  // locks taken per module
  bool taken() const { return total.waits() + total.holds() > 0; }
};

// The counts of the collecting server's own series of a lock (its samples
// take the event-queue lock), named by its process; empty when it has none.
SeriesCounts collector_counts(const LockSummary& lock);

// The seconds of trend `serve` keeps and the page shows: an hour.
constexpr double kTrendSeconds = 3600;

// A lock's totals at one moment of the serving process's samples.
struct TrendPoint {
  double at = 0;  // seconds since the server started
  uint64_t waits = 0;
  uint64_t holds = 0;
  int64_t wait_sum = 0;  // microseconds
  int64_t hold_sum = 0;
};

// The endpoint's figures beside the lock metrics (serve only).
struct KeyFileFigures {  // a file set's key file, from the key-file checker
  std::string repository;
  int32_t file_set = 0;  // from 1
  int64_t size_bytes = 0;
  double fill = 0;  // the records over what the file's node slots could hold
};
struct BackupFigures {  // the newest backup copy at a file set's standard place
  std::string repository;
  int32_t file_set = 0;
  double at = 0;  // Unix seconds
};
struct ProcessFigures {  // the serving process itself
  bool have = false;
  double start_seconds = 0;  // Unix seconds
  double cpu_seconds = 0;
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t open_fds = 0;
  int64_t max_fds = 0;
};
struct EndpointFigures {
  bool have = false;
  std::vector<KeyFileFigures> key_files;
  std::vector<BackupFigures> backups;
  ProcessFigures process;
};

// What the renderings show: the running totals the server keeps (every
// process since the server started, ended ones included), or with `live`
// the summaries of one snapshot of the processes attached now.
struct MetricsView {
  std::string instance;
  int32_t mode = 0;
  bool have = false;  // figures present; false: collection off and nothing kept
  bool per_process = false;
  bool live = false;            // one snapshot of the attached processes
  LockMetricsHeader header{};   // the latest snapshot's: buckets, collected time
  int32_t attached = 0;         // process entries in use at the latest sample
  int64_t server_start_us = 0;  // totals: when the server started (Unix microseconds)
  int64_t sampled_us = 0;       // totals: the latest sample (Unix microseconds)
  std::vector<LockSummary> locks;
  // The lock objects the summaries point to, when the view owns them.
  std::shared_ptr<const std::deque<LockObject>> objects;
  // Why there are no figures, when the totals could not be read.
  std::string problem;
  EndpointFigures endpoint;
  // serve only: the window of SeriesCounts::recent_longest (0: the one-shot
  // commands, which show each process's longest hold), the seconds served,
  // and per lock (in the order of `locks`) its totals over the last hour.
  int recent_window = 0;
  double served_seconds = 0;
  std::vector<std::vector<TrendPoint>> trends;
};

// The view of one snapshot (nullptr: collection off); it points into snapshot.
MetricsView snapshot_view(const std::string& instance, const MetricsSnapshot* snapshot,
                          int32_t mode, bool per_process);

// Percentile q (0..1) of a histogram estimated from its buckets as
// Prometheus's histogram_quantile does: linear within the bucket the rank
// falls in, from the previous maximum (0 for the first) to its own; a rank in
// the last bucket, which is unbounded, gives the third bucket's maximum.  -1
// without counts.
double bucket_percentile(const BucketBound* bounds, const uint64_t counts[4], double q);
struct Percentile {
  const char* name;
  double q;
};
inline constexpr Percentile kPercentiles[] = {{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}};

// The rates between two neighbouring trend points, at the later one.
struct TrendRate {
  double at = 0;
  double waits_per_second = 0;
  double hold_seconds_per_second = 0;  // the share of the time the lock was held
};
std::vector<TrendRate> trend_rates(const std::vector<TrendPoint>& points);

// The series of every lock object.  A series exists for a process that is
// attached or has counts; summed by executable name unless per_process.
std::vector<LockSummary> summarize(const MetricsSnapshot& snapshot, bool per_process);

// A module's name when the display flag asks for names, else its number.
std::string module_label(ModuleId module, bool names);
// What the holder was doing, for "by xolkey storing a record (store_event)":
// the module's activity and name, or "in " and module_label without one.
std::string module_doing(ModuleId module, bool names);
// A number with three significant digits and never an exponent: "1080",
// "2.5", "0.004" (0 below a millionth).
std::string plain_number(double v);
// Microseconds with a unit people read at a glance: "850 us", "2.5 ms", "3 s",
// "20.5 min", "31 h"; the page (UTF-8) gives "µs" as the micro unit.
std::string duration_text(double micros, const char* micro = "us");
// A bucket's range for people: "<= 50 us", "<= 5 ms", "> 10 ms".
std::string bucket_label(const BucketBound* bounds, int bucket, const char* micro = "us");

// The report: per lock taken, a compact block (totals, histograms in one
// line each, the busiest processes), or with `details` (a view per process)
// the table per process and the histograms as bars.
std::string render_report(const MetricsView& view, bool details);

// The line that says how to switch collection on.
extern const char* const kCollectionOffHint;

// The exposition for a scrape or a text-file collector: OpenMetrics
// (application/openmetrics-text) or the Prometheus text format 0.0.4.
// Without figures (view.have false) only whether collection is on.
enum class Exposition { kOpenMetrics, kPrometheus };
std::string render_exposition(const MetricsView& view, Exposition format);
// Its content type.
const char* exposition_type(Exposition format);

// The figures of the report as JSON (every lock taken, with its buckets,
// totals, longest hold and busiest processes).
std::string render_json(const MetricsView& view);

// The live page: per lock taken, its totals, wait and hold histograms on a
// log scale, their percentiles, the trends of the last hour, the longest hold
// and the busiest processes; the locks nobody took; it reloads itself every
// `refresh_seconds`.  `render` numbers the pages a server gave (the body's
// data-render), so a reload can be told.
std::string render_page(const MetricsView& view, int refresh_seconds, long render);

// Text that is always valid UTF-8: each byte of an invalid sequence becomes
// the four characters \xHH.
std::string valid_utf8(const std::string& text);

}  // namespace xoltool
