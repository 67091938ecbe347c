// The collector claim of the history server.  While a process declared as
// the collector in the lock-metrics header runs, the library keeps the entry
// of a process that ends, with its name and counts, instead of zeroing it;
// the server takes those counts into its running totals at its next sample
// and then frees the entry, so the table holds no more than a sample's worth
// of ended processes.  Without a running collector the library zeroes the
// entry at once, and counts made since the last sample would be lost.
//
// The claim uses its own view of the segment (the library's is internal);
// it declares, frees and withdraws under the event-queue lock, as the
// library changes the table.
#pragma once

#include <cstdint>

#include "tools/metrics/metrics_report.h"

namespace xol::platform {
struct NamedMapping;
}

namespace xoltool {

class CollectorClaim {
 public:
  // Declares this process the collector, unless the header names another
  // collector that still runs (then this one frees nothing).
  CollectorClaim();
  // Withdraws the declaration, if it is still this process's.
  ~CollectorClaim();
  CollectorClaim(const CollectorClaim&) = delete;
  CollectorClaim& operator=(const CollectorClaim&) = delete;

  bool declared() const { return declared_; }

  // Frees the entries that `snapshot` shows left by their process in every
  // lock object (so their counts are in the totals it was folded into), when
  // they are still as the snapshot saw them.  Nothing when the snapshot does
  // not cover every lock of the segment.
  void free_taken(const MetricsSnapshot& snapshot);

 private:
  xol::platform::NamedMapping* mapping_ = nullptr;
  std::uint8_t* view_ = nullptr;
  std::uint64_t size_ = 0;
  std::int32_t processes_ = 0;
  std::int32_t repositories_ = 0;
  bool declared_ = false;
};

}  // namespace xoltool
