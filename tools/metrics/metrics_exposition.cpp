// The exposition formats: OpenMetrics 1.0 and the Prometheus text format
// 0.0.4.  Both carry the same families; OpenMetrics adds the UNIT lines and
// the closing "# EOF".  Every series has the xol_instance label; the pid label
// only per process, so short-lived utilities and restarts do not make new
// series by default.
#include <cinttypes>
#include <cstdio>

#include "tools/metrics/metrics_report.h"
#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

// Escapes a label value for use between double quotes: a backslash or quote gets a backslash in
// front and then reaches the append below, so a"b becomes a\"b. valid_utf8 runs first, and the
// escapes are added to its result.
std::string label_value(const std::string& raw) {
  std::string out;
  for (char c : valid_utf8(raw)) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw newline would end the sample line early, so it is written as a backslash and an n, and
    // the continue keeps the original character out.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Takes microseconds; six decimals keep each whole one, so 1500 gives "0.001500".
std::string seconds_value(double micros) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", micros / 1e6);
  return text;
}

// Seventeen significant digits bring a double back unchanged when it is parsed, at the price of
// forms such as 0.10000000000000001 for 0.1.
std::string plain_value(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Appends lines to `out` in the order of the calls and checks nothing. A caller writes a family
// and then all samples of that family before the next one, since both formats want a family's
// lines in one group.
struct Writer {
  Exposition format;
  std::string out;

  // Shorthand for the common unit: true means seconds, false means no unit. A string literal or
  // nullptr as third argument selects the overload below instead, because a conversion to const
  // char* is preferred to one to bool.
  void family(const char* name, const char* type, bool seconds, const char* help) {
    family(name, type, seconds ? "seconds" : nullptr, help);
  }
  void family(const char* name, const char* type, const char* unit, const char* help) {
    out += std::string("# TYPE ") + name + " " + type + "\n";
    // OpenMetrics wants the unit to be the last part of the family name, so a unit passed here has
    // to match the name's ending, as "bytes" does in xol_key_file_size_bytes.
    if (unit != nullptr && format == Exposition::kOpenMetrics)
      out += std::string("# UNIT ") + name + " " + unit + "\n";
    out += std::string("# HELP ") + name + " " + help + "\n";
  }
  // A counter: OpenMetrics names the family without the "_total" its
  // sample carries, the text format names both with it.
  void counter(const std::string& name, const char* unit, const char* help,
               const std::string& labels, const std::string& value) {
    const std::string family_name = format == Exposition::kOpenMetrics ? name : name + "_total";
    family(family_name.c_str(), "counter", unit, help);
    sample(name + "_total", labels, value);
  }
  // The labels go in verbatim: values must have passed through label_value already. No timestamp
  // is written, so the scraper applies its own.
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    out += name + "{" + labels + "} " + value + "\n";
  }
};

// What every exporter carries: its build, its start, and its process.
void endpoint_series(Writer& w, const MetricsView& view, const std::string& base) {
  // A gauge in both formats, as exporters write it and promtool reads it.
  w.family("xol_build_info", "gauge", nullptr, "The xolsys release that serves these metrics.");
  // The value is a constant 1; the information is in the version label.
  w.sample("xol_build_info", base + ",version=\"" + label_value(tool_version()) + "\"", "1");
  if (view.server_start_us > 0) {
    w.family("xol_server_start_time_seconds", "gauge", true,
             "When the history server started (Unix time): the lock counts start from zero then.");
    w.sample("xol_server_start_time_seconds", base,
             seconds_value(static_cast<double>(view.server_start_us)));
  }
  const EndpointFigures& e = view.endpoint;
  // Without endpoint figures the process series below are left out as well, not just those of the
  // key files and backups.
  if (!e.have) return;
  auto file_set_labels = [&](const std::string& repository, int32_t file_set) {
    return base + ",repository=\"" + label_value(repository) + "\",file_set=\"" +
           std::to_string(file_set) + "\"";
  };
  // An empty list writes no TYPE and HELP lines either, so no family appears without samples.
  if (!e.key_files.empty()) {
    w.family("xol_key_file_size_bytes", "gauge", "bytes", "Size of a file set's key file.");
    // The key files are walked twice, once per family, because a single loop writing both samples
    // would interleave the two families.
    for (const KeyFileFigures& k : e.key_files)
      w.sample("xol_key_file_size_bytes", file_set_labels(k.repository, k.file_set),
               std::to_string(k.size_bytes));
    w.family("xol_key_file_fill_ratio", "gauge", "ratio",
             "Records of a key file over what its node slots could hold; compaction brings it "
             "near 1.");
    for (const KeyFileFigures& k : e.key_files)
      w.sample("xol_key_file_fill_ratio", file_set_labels(k.repository, k.file_set),
               plain_value(k.fill));
  }
  if (!e.backups.empty()) {
    w.family("xol_last_backup_timestamp_seconds", "gauge", true,
             "When the newest backup copy of a file set's key file was written (Unix time).");
    for (const BackupFigures& b : e.backups)
      w.sample("xol_last_backup_timestamp_seconds", file_set_labels(b.repository, b.file_set),
               plain_value(b.at));
  }
  const ProcessFigures& p = e.process;
  // The process figures have a flag of their own, so key file and backup series can appear without
  // them.
  if (!p.have) return;
  // The name is given without "_total", which counter() adds to the sample in both formats.
  w.counter("process_cpu_seconds", "seconds", "User and system CPU time of the endpoint.", base,
            plain_value(p.cpu_seconds));
  w.family("process_start_time_seconds", "gauge", true, "Start of the endpoint (Unix time).");
  w.sample("process_start_time_seconds", base, plain_value(p.start_seconds));
  w.family("process_resident_memory_bytes", "gauge", "bytes", "Resident memory of the endpoint.");
  w.sample("process_resident_memory_bytes", base, std::to_string(p.resident_bytes));
  w.family("process_virtual_memory_bytes", "gauge", "bytes", "Virtual memory of the endpoint.");
  w.sample("process_virtual_memory_bytes", base, std::to_string(p.virtual_bytes));
  w.family("process_open_fds", "gauge", nullptr, "Open file descriptors of the endpoint.");
  w.sample("process_open_fds", base, std::to_string(p.open_fds));
  w.family("process_max_fds", "gauge", nullptr, "Most file descriptors the endpoint may open.");
  w.sample("process_max_fds", base, std::to_string(p.max_fds));
}

}  // namespace

// The content type to send with the text rendered for the same `format`; the two have to be chosen
// together, as a scraper picks its parser by this header.
const char* exposition_type(Exposition format) {
  return format == Exposition::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

// Writes the collection gauge and the endpoint series even when there are no lock figures, so a
// scrape still shows that the server is up and whether collection is on. The lock families depend
// on view.have.
std::string render_exposition(const MetricsView& view, Exposition format) {
  Writer w{format, {}};
  // Not `instance`: that is the label Prometheus gives every target.
  const std::string base = "xol_instance=\"" + label_value(view.instance) + "\"";
  w.family("xol_lock_collection_enabled", "gauge", false,
           "1 while the historian collects lock metrics.");
  w.sample("xol_lock_collection_enabled", base, view.mode == 1 ? "1" : "0");
  endpoint_series(w, view, base);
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
      // Totals of ended processes have pid 0, so in a per-process view they form a series without
      // a pid label beside the live ones.
      if (view.per_process && s.pid > 0) text += ",pid=\"" + std::to_string(s.pid) + "\"";
      return text;
    };
    // A series appears once its processes took the lock: the idle ones would
    // only multiply the series.
    auto counted = [](const SeriesCounts& s) { return s.waits() + s.holds() > 0; };
    const BucketBound* bounds = view.header.buckets;
    // The outer loop runs over the two families so that all wait series are written before the
    // first hold series.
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
            // The stored buckets are separate counts while the format wants running totals: counts
            // of 5, 3, 1 and 2 are written as 5, 8, 9 and 11.
            cumulative += counts[i];
            const std::string le = i == 3 ? "+Inf" : seconds_value(bounds[i].maximum);
            w.sample(std::string(name) + "_bucket", label + ",le=\"" + le + "\"",
                     std::to_string(cumulative));
          }
          // Very short waits can count as negative, so a sum may lie below zero; it is shown as 0,
          // since a histogram of durations cannot have a negative sum.
          const int64_t sum = wait ? s.wait_sum : s.hold_sum;
          w.sample(std::string(name) + "_sum", label,
                   seconds_value(static_cast<double>(sum > 0 ? sum : 0)));
          // After the loop `cumulative` equals the +Inf bucket, as the format demands of _count.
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
    // With a window this value can fall again once a long hold has aged out, which is why the
    // family is a gauge.
    for (const LockSummary& lock : view.locks)
      for (const SeriesCounts& s : lock.series)
        if (counted(s))
          w.sample("xol_lock_longest_hold_seconds", labels(lock, s),
                   seconds_value(view.recent_window > 0 ? s.recent_longest : s.longest_hold));
  }
  // This has to stay the last line written, as an OpenMetrics parser takes anything after it for
  // an error and its absence for a truncated scrape.
  if (format == Exposition::kOpenMetrics) w.out += "# EOF\n";
  return w.out;
}

}  // namespace xoltool
