// `xolmetrics serve`: the lock metrics over HTTP for a monitoring system and
// for people.  GET /metrics (OpenMetrics, or the Prometheus text format when
// the client does not ask for OpenMetrics), GET / (the live page), GET
// /api/metrics.json.  A sampler reads the live segment every
// kSampleInterval into running totals that only grow while the server runs
// (metrics_history.h); every answer is rendered from them.  Nothing else is
// served and nothing can be changed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tools/metrics/metrics_report.h"

namespace xoltool {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 9747;
  bool per_process = false;
  int refresh_seconds = 5;
  int trend_seconds = 10;  // between two points of the page's trends
  // Declare the server the segment's collector (metrics_server_collector.h):
  // only when its snapshots cover every lock.
  bool collect = true;
};

constexpr std::chrono::milliseconds kSampleInterval{100};
// The window of the longest-hold gauge, in seconds: longer than any usual
// scrape interval, so every hold is seen by some scrape.
constexpr int kRecentWindow = 60;

// Reads a snapshot: false when collection is off or the data cannot be
// read, with the collection mode in *mode.
using SnapshotReader = std::function<bool(MetricsSnapshot* snapshot, int32_t* mode)>;

// Parses "ADDRESS:PORT" ("[::1]:9747" for IPv6); false when it is not one.
bool parse_listen(const std::string& text, ServeOptions* options);

// Serves until SIGINT or SIGTERM (the caller has called catch_interrupts);
// prints "serving on http://ADDRESS:PORT/" once listening.  False with the
// reason when the address cannot be bound.
bool serve_metrics(const ServeOptions& options, const std::string& instance,
                   const SnapshotReader& read, std::string* error);

}  // namespace xoltool
