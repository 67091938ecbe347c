// The lock totals object (lock_totals_layout.h): written by the history
// server, which keeps the running totals while it runs, and read by every
// `xolmetrics` command that shows them.  `served_totals` is the one place
// that computes the totals the endpoint serves: `xolmetrics report`,
// `openmetrics`, `serve` (its /metrics, JSON and page) all take their
// figures from it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/metrics/metrics_report.h"

namespace xol::platform {
struct NamedMapping;
}

namespace xoltool {

// The server's side: creates the object at start and writes the totals
// after every sample.  One writer; not thread-safe.
class LockTotalsWriter {
 public:
  LockTotalsWriter() = default;
  ~LockTotalsWriter();
  LockTotalsWriter(const LockTotalsWriter&) = delete;
  LockTotalsWriter& operator=(const LockTotalsWriter&) = delete;

  // Creates the object for `locks` lock objects (2 + repositories) and a
  // process table of `processes` entries; false with the reason.
  bool create(int32_t locks, int32_t processes, int recent_window, std::string* why);

  // Writes the totals: `by_name` and `per_process` are the two views of the
  // same totals, read from the segment from by_name.sampled_us on (Unix
  // microseconds).  Without figures (collection off and nothing kept yet)
  // only the mode.
  void publish(const MetricsView& by_name, const MetricsView& per_process);

 private:
  xol::platform::NamedMapping* mapping_ = nullptr;
  std::uint8_t* view_ = nullptr;
  std::uint64_t size_ = 0;
  int32_t lock_capacity_ = 0;
  int32_t per_lock_ = 0;
};

struct TotalsQuery {
  std::string instance;      // the label of every series
  bool per_process = false;  // a series per live process
  int32_t only_rep = -1;     // >= 0: that repository's archives lock alone
  // Wait (a sampling interval or two) for a sample that began after the
  // call, so that everything a process counted before it is in: the
  // one-shot commands.  The endpoint takes the latest sample.
  bool fresh = false;
};

// The totals the endpoint serves: every process since the server started,
// ended ones included, as the server's latest sample holds them.  False
// with the reason when the server keeps none (not running) or they cannot
// be read.
bool served_totals(const TotalsQuery& query, MetricsView* view, std::string* why);

}  // namespace xoltool
