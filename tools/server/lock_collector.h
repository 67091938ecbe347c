// The history server as the collector of the lock metrics: it samples the
// lock-metrics segment every kSampleInterval into running totals (per lock
// and executable name, every process since the server started, ended ones
// included; tools/metrics/metrics_history.h), frees the entries of ended
// processes whose last counts the totals hold (collector_claim.h), and
// writes the totals into the instance's lock totals object for
// `xolmetrics` to read (tools/metrics/lock_totals.h).  The totals start from
// zero when the server starts and only grow while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/metrics/lock_totals.h"
#include "tools/metrics/metrics_history.h"
#include "tools/server/collector_claim.h"

namespace xoltool {

constexpr std::chrono::milliseconds kSampleInterval{100};
// The window of the longest-hold gauge, in seconds: longer than any usual
// scrape interval, so every hold is seen by some scrape.
constexpr int kRecentWindow = 60;

class LockCollector {
 public:
  // For the repositories named (the image's, in order) and a process table
  // of `processes` entries.
  LockCollector(std::vector<std::string> repositories, int32_t processes);

  // Creates the totals object and declares the collector; false with the
  // reason.
  bool start(std::string* why);
  // One sample: read, fold, free what the totals now hold, write.
  void sample();

 private:
  std::vector<std::string> repositories_;
  int32_t processes_;
  MetricsHistory history_{kRecentWindow};
  LockTotalsWriter writer_;
  std::unique_ptr<CollectorClaim> claim_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace xoltool
