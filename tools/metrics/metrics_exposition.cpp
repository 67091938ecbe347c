// The exposition formats: OpenMetrics 1.0 and the Prometheus text format
// 0.0.4.  Both carry the same families; OpenMetrics adds the UNIT lines and
// the closing "# EOF".  Every series has the xol_instance label; the pid label
// only per process, so short-lived utilities and restarts do not make new
// series by default.
#include <cinttypes>
#include <cstdio>

#include "tools/metrics/metrics_report.h"

namespace xoltool {
namespace {

std::string label_value(const std::string& raw) {
  std::string out;
  for (char c : valid_utf8(raw)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string seconds_value(double micros) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", micros / 1e6);
  return text;
}

struct Writer {
  Exposition format;
  std::string out;

  void family(const char* name, const char* type, bool seconds, const char* help) {
    out += std::string("# TYPE ") + name + " " + type + "\n";
    if (seconds && format == Exposition::kOpenMetrics) out += std::string("# UNIT ") + name + " seconds\n";
    out += std::string("# HELP ") + name + " " + help + "\n";
  }
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    out += name + "{" + labels + "} " + value + "\n";
  }
};

}  // namespace

const char* exposition_type(Exposition format) {
  return format == Exposition::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

std::string render_exposition(const MetricsView& view, Exposition format) {
  Writer w{format, {}};
  // Not `instance`: that is the label Prometheus gives every target.
  const std::string base = "xol_instance=\"" + label_value(view.instance) + "\"";
  w.family("xol_lock_collection_enabled", "gauge", false,
           "1 while the historian collects lock metrics.");
  w.sample("xol_lock_collection_enabled", base, view.mode == 1 ? "1" : "0");
  if (view.have) {
    w.family("xol_lock_collected_seconds", "gauge", true,
             "Time during which lock metrics were collected.");
    w.sample("xol_lock_collected_seconds", base,
             seconds_value(static_cast<double>(view.header.collected_time)));
    auto labels = [&](const LockSummary& lock, const SeriesCounts& s) {
      std::string text = base + ",lock=\"" + lock.object->kind + "\"";
      if (!lock.object->repository.empty())
        text += ",repository=\"" + label_value(lock.object->repository) + "\"";
      text += ",process=\"" + label_value(s.process) + "\"";
      if (view.per_process && s.pid > 0) text += ",pid=\"" + std::to_string(s.pid) + "\"";
      return text;
    };
    // A series appears once its processes took the lock: the idle ones would
    // only multiply the series.
    auto counted = [](const SeriesCounts& s) { return s.waits() + s.holds() > 0; };
    const BucketBound* bounds = view.header.buckets;
    for (const bool wait : {true, false}) {
      const char* name = wait ? "xol_lock_wait_seconds" : "xol_lock_hold_seconds";
      w.family(name, "histogram", true,
               wait ? "Time a process waited for a historian lock."
                    : "Time a process held a historian lock.");
      for (const LockSummary& lock : view.locks) {
        for (const SeriesCounts& s : lock.series) {
          if (!counted(s)) continue;
          const std::string label = labels(lock, s);
          const uint64_t* counts = wait ? s.wait : s.hold;
          uint64_t cumulative = 0;
          // The last bucket also holds every time above its maximum: it is +Inf.
          for (int i = 0; i < 4; ++i) {
            cumulative += counts[i];
            const std::string le = i == 3 ? "+Inf" : seconds_value(bounds[i].maximum);
            w.sample(std::string(name) + "_bucket", label + ",le=\"" + le + "\"",
                     std::to_string(cumulative));
          }
          const int64_t sum = wait ? s.wait_sum : s.hold_sum;
          w.sample(std::string(name) + "_sum", label,
                   seconds_value(static_cast<double>(sum > 0 ? sum : 0)));
          w.sample(std::string(name) + "_count", label, std::to_string(cumulative));
        }
      }
    }
    const std::string help =
        view.recent_window > 0
            ? "Longest single hold of a historian lock that ended in the last " +
                  std::to_string(view.recent_window) + " s."
            : std::string("Longest single hold of a historian lock since its process attached.");
    w.family("xol_lock_longest_hold_seconds", "gauge", true, help.c_str());
    for (const LockSummary& lock : view.locks)
      for (const SeriesCounts& s : lock.series)
        if (counted(s))
          w.sample("xol_lock_longest_hold_seconds", labels(lock, s),
                   seconds_value(view.recent_window > 0 ? s.recent_longest : s.longest_hold));
  }
  if (format == Exposition::kOpenMetrics) w.out += "# EOF\n";
  return w.out;
}

}  // namespace xoltool
