/*
 * Keeps running lock totals by comparing each slot of the process table with what that slot held
 * at the previous sample. add() moves the counts of a slot that changed hands into retired totals
 * per series, then overwrites the slot with the new counters, which are cumulative themselves.
 * summary() rebuilds a lock's series from the retired totals plus the slots in use; add() calls it
 * to refresh shown_sums and view() calls it for readers. Until the first add() a view carries no
 * lock figures.
 */
#include "tools/metrics/metrics_history.h"

#include <algorithm>
#include <cstdlib>

#include "tools/support/server_image.h"

namespace xoltool {
namespace {

// A string object and not a literal, because series_name returns a reference to it.
const std::string kOtherSeries = "(other)";

// A count below the one sampled before: the entry was cleared (or freed and
// taken again between two samples).  Only the counts tell: a sum can fall,
// as a wait shorter than the counter's own cost counts as negative.
bool fell(const LockCounters& before, const LockCounters& now) {
  for (int i = 0; i < 4; ++i) {
    if (now.buckets[i].wait_count < before.buckets[i].wait_count ||
        now.buckets[i].hold_count < before.buckets[i].hold_count)
      return true;
  }
  return false;
}

// A series' name, and per process its pid, for its shown sums.
std::string sums_key(const SeriesCounts& s, bool per_process) {
  // Both kinds of key live in one map. The NUL keeps them apart: a process's retired series in a
  // per-process view has the key name, NUL, "0", not the bare name.
  return per_process ? s.process + '\0' + std::to_string(s.pid) : s.process;
}

void sort_busiest(std::vector<SeriesCounts>* series) {
  // Stable, so series with equal holds keep the order in which summary() built them and do not
  // swap places between views.
  std::stable_sort(
      series->begin(), series->end(),
      [](const SeriesCounts& a, const SeriesCounts& b) { return a.holds() > b.holds(); });
}

}  // namespace

MetricsHistory::Tracked& MetricsHistory::track(const LockObject& object) {
  // The returned reference points into tracked_ and may dangle after the next call that appends.
  // The LockObject is held by pointer so that its address survives such growth, as the summaries
  // handed out refer to it.
  for (Tracked& t : tracked_)
    if (t.object->label == object.label) return t;
  Tracked fresh;
  fresh.object = std::make_unique<LockObject>(
      LockObject{object.label, object.kind, object.repository, {}, {}, object.index});
  tracked_.push_back(std::move(fresh));
  return tracked_.back();
}

const std::string& MetricsHistory::series_name(const std::string& process) {
  auto it = series_names_.find(process);
  if (it != series_names_.end()) return it->second;
  // Names get their own series in order of arrival. With 24 taken, a 25th is not stored, so the
  // map stops growing while the first 24 keep their series.
  if (series_names_.size() >= kNamedSeries) return kOtherSeries;
  return series_names_.emplace(process, process).first->second;
}

void MetricsHistory::add_mode(int32_t mode, double at) {
  // The totals, the header and have_ stay as they are, so the figures remain visible while
  // collection is off.
  mode_ = mode;
  latest_ = at;
}

void MetricsHistory::add(const MetricsSnapshot& snapshot, double at) {
  // A clear restarts the collected time; every entry's counts went to zero.
  const bool cleared = have_ && snapshot.header.collected_time < header_.collected_time;
  // In the first snapshot a longest hold may have ended long ago, so it must not enter the recent
  // list.
  const bool baseline = have_;
  for (const LockObject& object : snapshot.objects) {
    Tracked& t = track(object);
    const std::size_t count = std::min(object.processes.size(), object.counters.size());
    // The slots only grow in number. If a later snapshot has fewer, the surplus ones count as not
    // present below and are retired.
    if (t.entries.size() < count) t.entries.resize(count);
    for (std::size_t p = 0; p < t.entries.size(); ++p) {
      Entry& e = t.entries[p];
      const bool present = p < count;
      const LockProcessEntry* process = present ? &object.processes[p] : nullptr;
      const LockCounters* now = present ? &object.counters[p] : nullptr;
      const bool live = present && entry_shown(*process, *now);
      std::string name =
          live ? field_text(process->executable_name, sizeof process->executable_name) : "";
      // An ended process's entry keeps its counts with the id negated.
      const int32_t pid = live ? std::abs(process->process_id) : 0;
      // The slot continues only if pid and name match and no count fell. For example, a slot with
      // 5 holds taken over by a process with 2 retires the 5 and shows 2, a total of 7.
      const bool same =
          e.used && live && e.pid == pid && e.name == name && !cleared && !fell(e.counters, *now);
      // This must come before the slot is overwritten, which would lose the old counts.
      if (e.used && !same) {
        // The process left, or its counts were cleared: keep what it had.
        t.retired.try_emplace(e.series, SeriesCounts{e.series}).first->second.add(e.counters);
        for (int k = 0; k < 600; ++k) t.retired_modules[k] += e.counters.module_counts[k];
      }
      if (!live) {
        // Clearing `used` keeps the same counts from being retired again at the next sample.
        e = Entry{};
        continue;
      }
      // A longest hold that rose since the last sample ended since then.
      const int32_t before = same ? e.counters.longest_hold : 0;
      // The name is moved away a few lines below, so the series has to be looked up first.
      e.series = series_name(name);
      if (baseline && now->longest_hold > before)
        t.recent.push_back({at, e.series, now->longest_hold});
      e.used = true;
      e.pid = pid;
      e.name = std::move(name);
      e.counters = *now;
    }
    while (!t.recent.empty() && t.recent.front().at < at - recent_window_) t.recent.pop_front();
    // Rebuilt from the series there are: a process's series per pid ends.
    std::map<std::string, std::pair<int64_t, int64_t>> shown;
    // Both groupings are refreshed at every sample, whichever one a view asks for later.
    for (const bool per_process : {false, true}) {
      for (const SeriesCounts& series : summary(t, per_process).series) {
        const std::string key = sums_key(series, per_process);
        const auto before = t.shown_sums.find(key);
        auto& [wait, hold] = shown[key];
        // If 120 was shown and the sum drops to 117, 120 stays until the sum passes it.
        wait = std::max(series.wait_sum, before != t.shown_sums.end() ? before->second.first : 0);
        hold = std::max(series.hold_sum, before != t.shown_sums.end() ? before->second.second : 0);
      }
    }
    // Replaced only now, because summary() reads the old map in the loops above.
    t.shown_sums = std::move(shown);
  }
  have_ = true;
  mode_ = snapshot.header.collection_mode;
  header_ = snapshot.header;
  latest_ = at;
}

LockSummary MetricsHistory::summary(const Tracked& t, bool per_process) const {
  LockSummary lock;
  lock.object = t.object.get();
  std::vector<SeriesCounts> series;
  // The reference holds until the next call, which may grow the vector, so callers use it at once.
  auto series_for = [&](const std::string& name, int32_t pid) -> SeriesCounts& {
    for (SeriesCounts& s : series)
      if (s.process == name && s.pid == pid) return s;
    series.push_back(SeriesCounts{name, pid});
    return series.back();
  };
  std::vector<uint64_t> modules = t.retired_modules;
  // Retired counts go in under pid 0. Grouped by name they merge with the live slots of that name;
  // per process they stay a separate series.
  for (const auto& [name, kept] : t.retired) series_for(name, 0).merge(kept);
  for (const Entry& e : t.entries) {
    if (!e.used) continue;
    SeriesCounts& s = series_for(e.series, per_process ? e.pid : 0);
    s.add(e.counters);
    if (collector_ != 0 && e.pid == collector_) s.collector = true;
    for (int k = 0; k < 600; ++k) modules[k] += e.counters.module_counts[k];
  }
  for (SeriesCounts& s : series) {
    // The floor is applied before the series are merged, so the lock's total agrees with the
    // series shown.
    const auto shown = t.shown_sums.find(sums_key(s, per_process));
    if (shown == t.shown_sums.end()) continue;
    s.wait_sum = std::max(s.wait_sum, shown->second.first);
    s.hold_sum = std::max(s.hold_sum, shown->second.second);
  }
  for (const Recent& r : t.recent) {
    for (SeriesCounts& s : series)
      if (s.process == r.series) s.recent_longest = std::max(s.recent_longest, r.hold);
    lock.total.recent_longest = std::max(lock.total.recent_longest, r.hold);
  }
  for (const SeriesCounts& s : series) {
    // The name follows the series that raised the maximum; on a tie the earlier one keeps it.
    const int32_t before = lock.total.longest_hold;
    lock.total.merge(s);
    if (lock.total.longest_hold > before) lock.total.process = s.process;
  }
  sort_busiest(&series);
  lock.series = std::move(series);
  // Index k stands for module number 1000 + k, so index 5 is reported as 1005.
  for (int k = 0; k < 600; ++k)
    if (modules[k] != 0) lock.modules.emplace_back(1000 + k, modules[k]);
  return lock;
}

MetricsView MetricsHistory::view(const std::string& instance, bool per_process) const {
  MetricsView view;
  view.instance = instance;
  view.mode = mode_;
  view.have = have_;
  view.per_process = per_process;
  view.header = header_;
  view.recent_window = recent_window_;
  // This is the time of the latest sample, not of the call.
  view.served_seconds = latest_;
  for (const Tracked& t : tracked_) view.locks.push_back(summary(t, per_process));
  return view;
}

}  // namespace xoltool
