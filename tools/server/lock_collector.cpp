/*
 * Each sample takes one reading of the metrics segment into the running totals and publishes two
 * views of them. start() must succeed before sample() is called from outside, because it creates
 * the writer and the claim that sample() uses.
 */
#include "tools/server/lock_collector.h"

#include <chrono>

#include "platform/process.h"

namespace xoltool {

LockCollector::LockCollector(std::vector<std::string> repositories, int32_t processes)
    : repositories_(std::move(repositories)), processes_(processes) {}

bool LockCollector::start(std::string* why) {
  // Three repositories, for example, give five locks.
  const int32_t locks = static_cast<int32_t>(repositories_.size()) + 2;
  if (!writer_.create(locks, processes_, kRecentWindow, why)) return false;
  claim_ = std::make_unique<CollectorClaim>();
  if (!claim_->declared()) {
    *why = "cannot declare the server the collector of the lock metrics";
    return false;
  }
  history_.set_collector(xol::platform::current_process_id());
  sample();
  return true;
}

void LockCollector::sample() {
  MetricsSnapshot snapshot;
  const int64_t began = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Seconds since this object was built, on the steady clock, so that setting the system time
  // cannot move it backwards.
  const double at =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const int32_t mode = GetXOLLockMetricsOperationMode();
  // A failed read in mode 1 is handled like any other mode: history_ gets the mode alone, and no
  // entry is freed.
  const bool have = mode == 1 && read_snapshot(repositories_, processes_, -1, &snapshot) == 0;
  if (have) {
    history_.add(snapshot, at);
  } else {
    history_.add_mode(mode, at);
  }
  MetricsView by_name = history_.view("");
  MetricsView per_process = history_.view("", true);
  by_name.sampled_us = began;
  if (have) {
    for (const LockProcessEntry& p : snapshot.processes) by_name.attached += p.process_id > 0;
  }
  writer_.publish(by_name, per_process);
  // Only once the totals that hold an ended process's counts are written.
  if (have) claim_->free_taken(snapshot);
}

}  // namespace xoltool
