// The trends of the page: each lock's totals as serve read them every
// --trend seconds, over the last hour.  The times are the server's (seconds
// since it started), so the page's "now" is the totals' latest sample.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "tools/metrics/metrics_report.h"

namespace xoltool {

class MetricsTrend {
 public:
  explicit MetricsTrend(double span) : span_(span) {}
  // A point per lock of `view`, at its served_seconds.  A server that
  // started again starts the trends again.
  void add(const MetricsView& view);
  // Fills view->trends in the order of view->locks.
  void attach(MetricsView* view) const;

 private:
  double span_;
  int64_t server_start_us_ = 0;
  std::map<std::string, std::deque<TrendPoint>> points_;  // by lock label
};

}  // namespace xoltool
