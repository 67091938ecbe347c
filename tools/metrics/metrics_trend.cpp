/*
 * Keeps a history of wait and hold totals per lock label and copies it into views, dropping it
 * when the server's start time changes.
 */
#include "tools/metrics/metrics_trend.h"

namespace xoltool {

void MetricsTrend::add(const MetricsView& view) {
  if (view.server_start_us != server_start_us_) {
    points_.clear();
    server_start_us_ = view.server_start_us;
  }
  const double at = view.served_seconds;
  for (const LockSummary& lock : view.locks) {
    std::deque<TrendPoint>& trend = points_[lock.object->label];
    if (!trend.empty() && at <= trend.back().at) continue;
    const SeriesCounts& total = lock.total;
    // With a span of 60 and points at 0, 10 .. 70, the loop below drops 0 and keeps 10.
    trend.push_back({at, total.waits(), total.holds(), total.wait_sum, total.hold_sum});
    // One point at or before the span's start, so the first rate covers it.
    while (trend.size() > 2 && trend[1].at <= at - span_) trend.pop_front();
  }
}

void MetricsTrend::attach(MetricsView* view) const {
  view->trends.clear();
  for (const LockSummary& lock : view->locks) {
    const auto found = view->server_start_us == server_start_us_ ? points_.find(lock.object->label)
                                                                 : points_.end();
    // An empty trend still takes a slot, so trends[i] stays the match of locks[i].
    if (found == points_.end()) {
      view->trends.emplace_back();
    } else {
      view->trends.emplace_back(found->second.begin(), found->second.end());
    }
  }
}

}  // namespace xoltool
