// The running totals of the lock metrics, kept by the history server while
// it runs (tools/server/lock_collector.h).  A process's counters leave the
// segment when it ends (the server being the declared collector, once it
// has sampled them, tools/server/collector_claim.h), and a clear zeroes them
// all; a scraper must still see every count only grow.  So the server
// samples the segment often and keeps, per lock and executable name, what
// each entry's process had counted when the entry was freed, taken by
// another process or cleared.  Exact: everything, as long as an ended
// process's entry is sampled once before it is taken again (the table hands
// out the entry left longest ago, so this holds unless more processes end
// within one sampling interval than the table has free entries).  Missed:
// what is counted between the last sample and a clear.  The totals restart
// with the server.
//
// Not thread-safe: one thread adds and takes views.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/metrics/metrics_report.h"

namespace xoltool {

class MetricsHistory {
 public:
  // Distinct executable names with a series of their own; later names share
  // the series "(other)", so the series stay bounded.
  static constexpr std::size_t kNamedSeries = 24;

  // The recent longest hold over `recent_window` seconds.
  explicit MetricsHistory(int recent_window) : recent_window_(recent_window) {}

  // Folds a snapshot taken `at` seconds after the server started.
  void add(const MetricsSnapshot& snapshot, double at);
  // A sample that found collection off (or the data unreadable).
  void add_mode(int32_t mode, double at);

  // The process whose entry is the collector's own (its series is flagged).
  void set_collector(int32_t pid) { collector_ = pid; }

  // The totals so far; per_process: a series per live process (its counts
  // go on under its name once its entry is freed or taken again).  The view
  // points into this history, which keeps every lock object it has seen.
  MetricsView view(const std::string& instance, bool per_process = false) const;

 private:
  struct Entry {  // an entry of the process table as last sampled
    bool used = false;
    int32_t pid = 0;  // the process's id, also once it has ended
    std::string name;
    std::string series;  // the series it counts into
    LockCounters counters{};
  };
  struct Recent {  // a process's longest hold that rose at a sample
    double at;
    std::string series;
    int32_t hold;
  };
  struct Tracked {
    std::unique_ptr<LockObject> object;  // label, kind, repository
    std::vector<Entry> entries;
    std::map<std::string, SeriesCounts> retired;  // by series name
    std::vector<uint64_t> retired_modules = std::vector<uint64_t>(600);
    std::deque<Recent> recent;
    // The largest wait and hold sums each series has shown, by name and by
    // name and pid: a wait or hold shorter than the counter's own cost
    // counts as negative, so a sum can fall by a few microseconds; what is
    // shown never does.
    std::map<std::string, std::pair<int64_t, int64_t>> shown_sums;
  };

  Tracked& track(const LockObject& object);
  const std::string& series_name(const std::string& process);
  LockSummary summary(const Tracked& tracked, bool per_process) const;

  int recent_window_;
  int32_t collector_ = 0;
  bool have_ = false;
  int32_t mode_ = 0;
  double latest_ = 0;
  LockMetricsHeader header_{};
  std::vector<Tracked> tracked_;  // in the order first seen
  std::map<std::string, std::string> series_names_;
};

}  // namespace xoltool
