#include "tools/metrics/metrics_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/support/module_activity.h"
#include "tools/support/server_image.h"

namespace xoltool {
namespace {

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* format, ...) {
  char buffer[1024];
  va_list list;
  va_start(list, format);
  std::vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  return buffer;
}

std::string seconds_text(int64_t micros) {
  return printf_text("%" PRId64 ".%06" PRId64, micros / 1000000,
                     static_cast<int64_t>(std::llabs(micros % 1000000)));
}

std::string process_name(const LockProcessEntry& process) {
  return field_text(process.executable_name, sizeof process.executable_name);
}

std::string bars(const char* title, const BucketBound* bounds, const uint64_t counts[4]) {
  uint64_t top = std::max({counts[0], counts[1], counts[2], counts[3], uint64_t{1}});
  std::string out = printf_text("    %s\n", title);
  for (int i = 0; i < 4; ++i) {
    int width = static_cast<int>(40 * counts[i] / top);
    if (counts[i] > 0 && width == 0) width = 1;
    out += printf_text("      %-12s |%-40s| %" PRIu64 "\n", bucket_label(bounds, i).c_str(),
                       std::string(static_cast<std::size_t>(width), '#').c_str(), counts[i]);
  }
  return out;
}

// "<=50 us 1200  <=500 us 30  <=5 ms 4  >5 ms 0" on one line.
std::string histogram_line(const char* title, const BucketBound* bounds, const uint64_t counts[4]) {
  std::string out = printf_text("  %-5s", title);
  for (int i = 0; i < 4; ++i)
    out += printf_text("  %s: %" PRIu64, bucket_label(bounds, i).c_str(), counts[i]);
  return out + "\n";
}

}  // namespace

std::string duration_text(double micros, const char* micro) {
  if (micros < 1000) return printf_text("%.3g %s", micros, micro);
  if (micros < 1e6) return printf_text("%.3g ms", micros / 1e3);
  if (micros < 1e9) return printf_text("%.3g s", micros / 1e6);
  if (micros < 36e8 * 10) return printf_text("%.3g min", micros / 6e7);
  return printf_text("%.3g h", micros / 36e8);
}

bool entry_shown(const LockProcessEntry& process, const LockCounters& counters) {
  if (process.process_id > 0) return true;
  for (const auto& bucket : counters.buckets) {
    if (bucket.wait_count != 0 || bucket.hold_count != 0) return true;
  }
  return false;
}

void SeriesCounts::merge(const SeriesCounts& other) {
  for (int i = 0; i < 4; ++i) {
    wait[i] += other.wait[i];
    hold[i] += other.hold[i];
  }
  wait_sum += other.wait_sum;
  hold_sum += other.hold_sum;
  if (other.longest_hold > longest_hold) {
    longest_hold = other.longest_hold;
    longest_module = other.longest_module;
  }
}

void SeriesCounts::add(const LockCounters& counters) {
  for (int i = 0; i < 4; ++i) {
    wait[i] += counters.buckets[i].wait_count;
    hold[i] += counters.buckets[i].hold_count;
  }
  wait_sum += counters.total_wait;
  hold_sum += counters.total_hold;
  if (counters.longest_hold > longest_hold) {
    longest_hold = counters.longest_hold;
    longest_module = counters.longest_hold_module;
  }
}

std::string module_label(ModuleId module, bool names) {
  if (module == 0) return "-";
  if (names) {
    char text[256] = {};
    uint32_t length = sizeof text;
    GetXOLCurrentModuleName(module, text, &length);
    if (text[0] != '\0') return text;
  }
  return std::to_string(module);
}

std::string module_doing(ModuleId module, bool names) {
  const std::string activity = names ? module_activity(module) : "";
  if (activity.empty()) return "in " + module_label(module, names);
  return activity + " (" + module_label(module, names) + ")";
}

std::string bucket_label(const BucketBound* bounds, int bucket, const char* micro) {
  if (bucket == 3) return "> " + duration_text(bounds[2].maximum, micro);
  return "<= " + duration_text(bounds[bucket].maximum, micro);
}

double bucket_percentile(const BucketBound* bounds, const uint64_t counts[4], double q) {
  const uint64_t total = counts[0] + counts[1] + counts[2] + counts[3];
  if (total == 0) return -1;
  const double rank = q * static_cast<double>(total);
  double below = 0;
  for (int i = 0; i < 3; ++i) {
    const double in_bucket = static_cast<double>(counts[i]);
    if (in_bucket > 0 && below + in_bucket >= rank) {
      const double lower = i == 0 ? 0 : bounds[i - 1].maximum;
      return lower + (bounds[i].maximum - lower) * (rank - below) / in_bucket;
    }
    below += in_bucket;
  }
  return bounds[2].maximum;
}

std::vector<TrendRate> trend_rates(const std::vector<TrendPoint>& points) {
  std::vector<TrendRate> rates;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const TrendPoint& a = points[i - 1];
    const TrendPoint& b = points[i];
    const double span = b.at - a.at;
    if (span <= 0) continue;
    rates.push_back({b.at, static_cast<double>(b.waits - a.waits) / span,
                     static_cast<double>(b.hold_sum - a.hold_sum) / 1e6 / span});
  }
  return rates;
}

MetricsView snapshot_view(const std::string& instance, const MetricsSnapshot* snapshot,
                          int32_t mode, bool per_process) {
  MetricsView view;
  view.instance = instance;
  view.mode = mode;
  view.per_process = per_process;
  view.have = snapshot != nullptr;
  if (snapshot != nullptr) {
    view.header = snapshot->header;
    view.locks = summarize(*snapshot, per_process);
  }
  return view;
}

std::string valid_utf8(const std::string& text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = length > 0 && i + length <= n;
    for (std::size_t k = 1; ok && k < length; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && length > 1) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      const unsigned cp = length == 2 ? ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)
                          : length == 3 ? ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu)
                                        : ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                              ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      ok = (length == 2 && cp >= 0x80) || (length == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (length == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (!ok) {
      out += printf_text("\\x%02X", c);
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

StatusCode read_snapshot(const AttachContext& context, int32_t capacity, int32_t only_rep,
                         MetricsSnapshot* snapshot) {
  snapshot->objects.clear();
  const std::size_t slots = static_cast<std::size_t>(capacity);
  // Each object gets the process table copied with its own counters.
  auto read = [&](const std::string& label, const std::string& kind, const std::string& repository,
                  auto&& query) {
    snapshot->objects.push_back(LockObject{label, kind, repository, {}, {}});
    LockObject& object = snapshot->objects.back();
    object.processes.assign(slots, LockProcessEntry{});
    object.counters.assign(slots, LockCounters{});
    return query(object);
  };
  StatusCode status = 0;
  // A repository named with -r: its archives lock alone.
  if (only_rep < 0) {
    status = read("event queue", "event_queue", "", [&](LockObject& o) {
      return GetXOLLockMetricsDataForQueue(capacity, &snapshot->header, o.processes.data(),
                                           o.counters.data());
    });
    if (status != 0) return status;
    status = read("map table", "map_table", "", [&](LockObject& o) {
      return GetXOLLockMetricsDataForMap(capacity, &snapshot->header, o.processes.data(),
                                         o.counters.data());
    });
    if (status != 0) return status;
  }
  int32_t reps = context.image->header.number_reps;
  for (int32_t r = 0; r < reps; ++r) {
    if (only_rep >= 0 && r != only_rep) continue;
    if (only_rep < 0 && r >= snapshot->header.repository_count) break;
    const RepositoryRecord record = read_record(context.repositories[r]);
    std::string name = field_text(record.name, sizeof record.name);
    status = read("archives " + name + " (repository " + std::to_string(r) + ")", "archives", name,
                  [&](LockObject& o) {
                    return GetXOLLockMetricsDataForRepository(capacity, r, &snapshot->header,
                                                              o.processes.data(), o.counters.data());
                  });
    if (status != 0) return status;
  }
  const std::size_t count =
      static_cast<std::size_t>(std::max(std::min(capacity, snapshot->header.process_count), 0));
  for (auto& object : snapshot->objects) {
    object.processes.resize(count);
    object.counters.resize(count);
  }
  // The table as the last copy showed it, for the count of entries in use.
  snapshot->processes =
      snapshot->objects.empty() ? std::vector<LockProcessEntry>{} : snapshot->objects.back().processes;
  return 0;
}

std::vector<LockSummary> summarize(const MetricsSnapshot& snapshot, bool per_process) {
  std::vector<LockSummary> locks;
  for (const LockObject& object : snapshot.objects) {
    LockSummary lock;
    lock.object = &object;
    std::map<std::string, std::size_t> by_name;
    uint64_t modules[600] = {};
    for (std::size_t p = 0; p < object.processes.size(); ++p) {
      const LockProcessEntry& process = object.processes[p];
      const LockCounters& counters = object.counters[p];
      if (!entry_shown(process, counters)) continue;
      const std::string name = process_name(process);
      // Per process, the processes that ended (a free entry that kept its
      // counts) share one series per name, without a pid.
      const int32_t pid = per_process && process.process_id > 0 ? process.process_id : 0;
      std::size_t at = lock.series.size();
      if (pid == 0) {
        auto [it, fresh] = by_name.emplace(name, at);
        at = it->second;
        if (fresh) lock.series.push_back(SeriesCounts{name});
      } else {
        lock.series.push_back(SeriesCounts{name, pid});
      }
      lock.series[at].add(counters);
      const int32_t before = lock.total.longest_hold;
      lock.total.add(counters);
      if (lock.total.longest_hold > before) lock.total.process = name;
      for (int k = 0; k < 600; ++k) modules[k] += counters.module_counts[k];
    }
    std::stable_sort(lock.series.begin(), lock.series.end(),
                     [](const SeriesCounts& a, const SeriesCounts& b) { return a.holds() > b.holds(); });
    for (int k = 0; k < 600; ++k)
      if (modules[k] != 0) lock.modules.emplace_back(1000 + k, modules[k]);
    locks.push_back(std::move(lock));
  }
  return locks;
}

std::string render_report(const MetricsSnapshot& snapshot, bool details) {
  const LockMetricsHeader& header = snapshot.header;
  const bool names = header.display_function_names != 0;
  int attached = 0;
  for (const auto& p : snapshot.processes) attached += p.process_id > 0;
  std::string out = printf_text(
      "LOCK METRICS: collection %s, %s s collected, %d of %d process entries in use\n",
      header.collection_mode == 1 ? "on" : "off", seconds_text(header.collected_time).c_str(),
      attached, header.process_count);
  out += "  buckets:";
  for (int i = 0; i < 4; ++i) out += (i ? ", " : " ") + bucket_label(header.buckets, i);
  out += "\n";
  std::string idle;
  for (const LockSummary& lock : summarize(snapshot, details)) {
    if (!lock.taken()) {
      idle += (idle.empty() ? "" : ", ") + lock.object->label;
      continue;
    }
    const SeriesCounts& t = lock.total;
    out += "\n" + lock.object->label + "\n";
    out += printf_text("  waits %" PRIu64 " (%s in all), holds %" PRIu64 " (%s in all)",
                       t.waits(), duration_text(static_cast<double>(t.wait_sum)).c_str(), t.holds(),
                       duration_text(static_cast<double>(t.hold_sum)).c_str());
    if (t.holds() > 0)
      out += printf_text(", longest hold %s by %s %s",
                         duration_text(t.longest_hold).c_str(), t.process.c_str(),
                         module_doing(t.longest_module, names).c_str());
    out += "\n";
    if (!details) {
      out += histogram_line("wait", header.buckets, t.wait);
      out += histogram_line("hold", header.buckets, t.hold);
      std::string busiest;
      for (std::size_t i = 0; i < lock.series.size() && i < 3; ++i) {
        if (lock.series[i].holds() + lock.series[i].waits() == 0) break;
        busiest += printf_text("%s%s %" PRIu64, i ? ", " : "", lock.series[i].process.c_str(),
                               lock.series[i].holds());
      }
      if (!busiest.empty()) out += "  busiest: " + busiest + "\n";
      continue;
    }
    out += printf_text("  %-20s %8s %9s %9s %14s %14s %12s  %s\n", "process", "pid", "waits",
                       "holds", "wait total us", "hold total us", "longest us", "longest in");
    for (const SeriesCounts& s : lock.series) {
      out += printf_text("  %-20s %8d %9" PRIu64 " %9" PRIu64 " %14" PRId64 " %14" PRId64
                         " %12d  %s\n",
                         s.process.substr(0, 20).c_str(), s.pid, s.waits(), s.holds(), s.wait_sum,
                         s.hold_sum, s.longest_hold, module_label(s.longest_module, names).c_str());
    }
    std::string taken;
    for (const auto& [module, count] : lock.modules)
      taken += printf_text(" %s=%" PRIu64, module_label(module, names).c_str(), count);
    if (!taken.empty()) out += "  locks by module:" + taken + "\n";
    out += bars("wait histogram", header.buckets, t.wait);
    out += bars("hold histogram", header.buckets, t.hold);
  }
  if (!idle.empty()) out += "\nnobody took: " + idle + "\n";
  return out;
}

}  // namespace xoltool
