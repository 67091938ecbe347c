// The report's figures as JSON, for scripts and for the live page's readers.
#include <nlohmann/json.hpp>

#include "tools/metrics/metrics_report.h"

namespace xoltool {

std::string render_json(const std::string& instance, const MetricsSnapshot* snapshot,
                        int32_t mode, bool per_process) {
  nlohmann::ordered_json doc;
  doc["instance"] = instance;
  doc["collection"] = mode == 1 ? "on" : "off";
  doc["locks"] = nlohmann::json::array();
  if (snapshot != nullptr) {
    const LockMetricsHeader& header = snapshot->header;
    const bool names = header.display_function_names != 0;
    doc["collected_seconds"] = static_cast<double>(header.collected_time) / 1e6;
    nlohmann::ordered_json buckets = nlohmann::json::array();
    for (int i = 0; i < 4; ++i)
      buckets.push_back({{"minimum_us", header.buckets[i].minimum},
                         {"maximum_us", header.buckets[i].maximum},
                         {"label", bucket_label(header.buckets, i)}});
    doc["buckets"] = buckets;
    for (const LockSummary& lock : summarize(*snapshot, per_process)) {
      if (!lock.taken()) continue;
      const SeriesCounts& t = lock.total;
      nlohmann::ordered_json entry;
      entry["lock"] = lock.object->kind;
      if (!lock.object->repository.empty()) entry["repository"] = lock.object->repository;
      entry["label"] = lock.object->label;
      entry["waits"] = t.waits();
      entry["holds"] = t.holds();
      entry["wait_buckets"] = {t.wait[0], t.wait[1], t.wait[2], t.wait[3]};
      entry["hold_buckets"] = {t.hold[0], t.hold[1], t.hold[2], t.hold[3]};
      entry["wait_total_us"] = t.wait_sum;
      entry["hold_total_us"] = t.hold_sum;
      entry["longest_hold_us"] = t.longest_hold;
      entry["longest_hold_by"] = t.process;
      entry["longest_hold_in"] = module_label(t.longest_module, names);
      nlohmann::ordered_json processes = nlohmann::json::array();
      for (const SeriesCounts& s : lock.series) {
        if (s.waits() + s.holds() == 0) continue;
        nlohmann::ordered_json p{{"process", s.process}};
        if (per_process) p["pid"] = s.pid;
        p["waits"] = s.waits();
        p["holds"] = s.holds();
        p["hold_total_us"] = s.hold_sum;
        processes.push_back(p);
      }
      entry["processes"] = processes;
      nlohmann::ordered_json modules = nlohmann::json::object();
      for (const auto& [module, count] : lock.modules) modules[module_label(module, names)] = count;
      entry["modules"] = modules;
      doc["locks"].push_back(entry);
    }
  }
  // Names from the process table need not be UTF-8: invalid bytes are
  // replaced rather than refused.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace xoltool
