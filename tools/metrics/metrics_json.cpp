// The report's figures as JSON, for scripts and for the live page's readers.
#include <nlohmann/json.hpp>

#include "tools/metrics/metrics_report.h"

namespace xoltool {
namespace {

// A negative result from bucket_percentile means there is no estimate. It becomes null, so the key
// is present in any case and a script cannot take the marker for a time. The ordered type keeps
// the keys in the order of kPercentiles.
nlohmann::ordered_json percentiles(const BucketBound* bounds, const uint64_t counts[4]) {
  nlohmann::ordered_json out = nlohmann::json::object();
  for (const auto& [name, q] : kPercentiles) {
    const double value = bucket_percentile(bounds, counts, q);
    out[name] = value < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value);
  }
  return out;
}

}  // namespace

// The instance, the collection state and a locks array are present in every document. The
// remaining keys need view.have, so a script has to allow for their absence before the first
// sample.
std::string render_json(const MetricsView& view) {
  nlohmann::ordered_json doc;
  doc["instance"] = view.instance;
  doc["collection"] = view.mode == 1 ? "on" : "off";
  doc["locks"] = nlohmann::json::array();
  if (view.have) {
    const LockMetricsHeader& header = view.header;
    const bool names = header.display_function_names != 0;
    doc["collected_seconds"] = static_cast<double>(header.collected_time) / 1e6;
    // Without a window the served time is left out too, along with the recent longest hold further
    // down.
    if (view.recent_window > 0) {
      doc["served_seconds"] = view.served_seconds;
      doc["recent_window_seconds"] = view.recent_window;
    }
    nlohmann::ordered_json buckets = nlohmann::json::array();
    for (int i = 0; i < 4; ++i)
      buckets.push_back({{"minimum_us", header.buckets[i].minimum},
                         {"maximum_us", header.buckets[i].maximum},
                         {"label", bucket_label(header.buckets, i)}});
    doc["buckets"] = buckets;
    nlohmann::ordered_json idle = nlohmann::json::array();
    // Walked by index because view.trends runs parallel to view.locks.
    for (std::size_t k = 0; k < view.locks.size(); ++k) {
      const LockSummary& lock = view.locks[k];
      // An idle lock gives just its label to not_taken, so the entries in `locks` are those with
      // figures.
      if (!lock.taken()) {
        idle.push_back(lock.object->label);
        continue;
      }
      const SeriesCounts& t = lock.total;
      nlohmann::ordered_json entry;
      entry["lock"] = lock.object->kind;
      if (!lock.object->repository.empty()) entry["repository"] = lock.object->repository;
      entry["label"] = lock.object->label;
      entry["waits"] = t.waits();
      entry["holds"] = t.holds();
      // Separate counts per bucket, not the running totals of the exposition formats.
      entry["wait_buckets"] = {t.wait[0], t.wait[1], t.wait[2], t.wait[3]};
      entry["hold_buckets"] = {t.hold[0], t.hold[1], t.hold[2], t.hold[3]};
      entry["wait_percentiles_us"] = percentiles(header.buckets, t.wait);
      entry["hold_percentiles_us"] = percentiles(header.buckets, t.hold);
      entry["wait_total_us"] = t.wait_sum;
      entry["hold_total_us"] = t.hold_sum;
      entry["longest_hold_us"] = t.longest_hold;
      entry["longest_hold_by"] = t.process;
      entry["longest_hold_in"] = module_label(t.longest_module, names);
      if (view.recent_window > 0) entry["recent_longest_hold_us"] = t.recent_longest;
      nlohmann::ordered_json processes = nlohmann::json::array();
      for (const SeriesCounts& s : lock.series) {
        // A series can exist with no counts, as a slot in use may not have touched this lock.
        if (s.waits() + s.holds() == 0) continue;
        nlohmann::ordered_json p{{"process", s.process}};
        // Pid 0 marks a total over several or ended processes, so no pid is given.
        if (view.per_process && s.pid > 0) p["pid"] = s.pid;
        p["waits"] = s.waits();
        p["holds"] = s.holds();
        p["hold_total_us"] = s.hold_sum;
        // Written only when true; a missing key means false.
        if (s.collector) p["collector"] = true;
        processes.push_back(p);
      }
      entry["processes"] = processes;
      // The collecting server's own use of the lock (its samples), apart.
      const SeriesCounts own = collector_counts(lock);
      // These counts are also contained in the lock's waits and holds above. A script that wants
      // the others' share has to subtract them.
      if (own.holds() + own.waits() > 0)
        entry["collector"] = {{"process", own.process},
                              {"waits", own.waits()},
                              {"holds", own.holds()},
                              {"hold_total_us", own.hold_sum}};
      nlohmann::ordered_json modules = nlohmann::json::object();
      for (const auto& [module, count] : lock.modules) modules[module_label(module, names)] = count;
      entry["modules"] = modules;
      // The trends may be fewer than the locks, or none; such a lock has no trend key, which
      // differs from an empty array, where a trend exists but yields no rate yet.
      if (k < view.trends.size()) {
        nlohmann::ordered_json trend = nlohmann::json::array();
        for (const TrendRate& r : trend_rates(view.trends[k]))
          trend.push_back({{"at", r.at},
                           {"waits_per_second", r.waits_per_second},
                           {"hold_seconds_per_second", r.hold_seconds_per_second}});
        entry["trend"] = trend;
      }
      doc["locks"].push_back(entry);
    }
    // Written after the loop that gathers the idle labels.
    doc["not_taken"] = idle;
  }
  // Names from the process table need not be UTF-8: invalid bytes are
  // replaced rather than refused.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace xoltool
