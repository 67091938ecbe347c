// `xolmetrics serve`: the lock metrics over HTTP for a monitoring system and
// for people.  GET /metrics (OpenMetrics, or the Prometheus text format when
// the client does not ask for OpenMetrics), GET / (the live page), GET
// /api/metrics.json.  Every answer is rendered from the totals the history
// server keeps (lock_totals.h), so a restart of serve loses nothing; serve
// adds the trends of the page from its own readings every --trend seconds,
// and its own figures (key files, backups, its process).  Nothing else is
// served and nothing can be changed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/metrics/metrics_report.h"

namespace xoltool {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 9747;
  int refresh_seconds = 5;
  int trend_seconds = 10;  // between two points of the page's trends
};

// Seconds between two walks of the key files for their size and fill.
constexpr int kKeyFileSeconds = 60;

// Where serve takes its figures from.
struct ServeSources {
  // The totals (served_totals with the command's query); false with why.
  std::function<bool(MetricsView* view, std::string* why)> totals;
  // The key files' figures (walks every key file: called every
  // kKeyFileSeconds, from a thread of its own) and the backups'.
  std::function<std::vector<KeyFileFigures>()> key_files;
  std::function<std::vector<BackupFigures>()> backups;
  // Called once listening (optional).
  std::function<void()> listening;
};

// Parses "ADDRESS:PORT" ("[::1]:9747" for IPv6); false when it is not one.
bool parse_listen(const std::string& text, ServeOptions* options);

// Why ADDRESS:PORT cannot be listened on, in the system's words ("address
// already in use"); "" when it can be, now.
std::string listen_failure(const std::string& host, int port);

// Serves until SIGINT or SIGTERM (the caller has called catch_interrupts);
// prints "serving on http://ADDRESS:PORT/" once listening.  False with the
// reason when the address cannot be listened on.
bool serve_metrics(const ServeOptions& options, const ServeSources& sources, std::string* error);

}  // namespace xoltool
