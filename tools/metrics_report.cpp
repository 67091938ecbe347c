/*
 * Takes the lock counters of the event queue, the map table and the repositories' archives out of
 * the library and turns them into text. read_snapshot fills one MetricsSnapshot, and the two
 * renderers only read it and return a string, so writing it out is the caller's part. The process
 * list and each object's counters run in parallel: index p means the same process in both, and the
 * renderers depend on that. A snapshot is fit to render only after read_snapshot returned 0, since
 * an early return leaves its arrays untrimmed and partly filled.
 */
#include "tools/metrics_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/server_image.h"

namespace xoltool {
namespace {

// The attribute lets the compiler check the arguments against the format. One call yields at most
// 1023 characters and vsnprintf cuts off the rest, so text that can grow long, such as the list of
// modules, is joined as strings instead.
std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* format, ...) {
  char buffer[1024];
  va_list list;
  va_start(list, format);
  std::vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  return buffer;
}

// Works in integers, so nothing is rounded, and pads the fraction to six digits: 2000042 gives
// 2.000042.
std::string seconds_text(int64_t micros) {
  return printf_text("%" PRId64 ".%06" PRId64, micros / 1000000,
                     static_cast<int64_t>(std::llabs(micros % 1000000)));
}

// Decides by the bucket counts alone, whether or not the entry still has a process id.
bool used(const LockCounters& counters) {
  for (const auto& bucket : counters.buckets) {
    if (bucket.wait_count != 0 || bucket.hold_count != 0) return true;
  }
  return false;
}

// Wider than used(): an attached process is exported even with all counts at zero, so its series
// exist before its first lock. An entry without a process id still counts while its buckets hold
// something.
bool active(const LockProcessEntry& process, const LockCounters& counters) {
  if (process.process_id > 0) return true;
  for (const auto& bucket : counters.buckets) {
    if (bucket.wait_count != 0 || bucket.hold_count != 0) return true;
  }
  return false;
}

// The fourth bucket is open at the top, so it is named after the third one's maximum: with maxima
// 10, 100, 1000 and 5000 the labels end in "> 1000 us", and 5000 is not shown.
std::string bucket_label(const BucketBound* bounds, int i) {
  if (i == 3) return printf_text("> %d us", bounds[2].maximum);
  return printf_text("<= %d us", bounds[i].maximum);
}

// Bars are scaled to the largest of the four counts, which gets 40 marks. Counts of 200, 50, 1 and
// 0 give 40, 10, 1 and 0 marks. The extra 1 in the maximum keeps the division valid when all
// counts are zero.
std::string histogram(const char* title, const BucketBound* bounds, const uint64_t counts[4]) {
  uint64_t top = std::max({counts[0], counts[1], counts[2], counts[3], uint64_t{1}});
  std::string out = printf_text("    %s\n", title);
  for (int i = 0; i < 4; ++i) {
    int width = static_cast<int>(40 * counts[i] / top);
    // A small count beside a large one would round down to no bar at all and look like an empty
    // bucket.
    if (counts[i] > 0 && width == 0) width = 1;
    out += printf_text("      %-14s |%-40s| %" PRIu64 "\n", bucket_label(bounds, i).c_str(),
                       std::string(static_cast<std::size_t>(width), '#').c_str(), counts[i]);
  }
  return out;
}

std::string process_name(const LockProcessEntry& process) {
  return field_text(process.executable_name, sizeof process.executable_name);
}

// A quote or line break in a process or repository name would otherwise end the label value early
// and spoil the whole exposition.
std::string escape_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // Backslash and quote get a backslash in front and are then appended below; a line break is
    // replaced altogether, so the append is skipped.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Six decimals keep whole microseconds: 250 becomes 0.000250.
std::string seconds_value(double micros) { return printf_text("%.6f", micros / 1e6); }

}  // namespace

// Module 0 stands for no module and prints as a dash. The buffer starts zeroed, so a lookup that
// leaves it empty falls through to the number.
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

// The arrays get their full capacity before the queries, which write through plain pointers, and
// are trimmed at the end. Each query overwrites the same header and process list, so those kept
// come from the last one. The capacity must not be negative.
StatusCode read_snapshot(const AttachContext& context, int32_t capacity, int32_t only_rep,
                         MetricsSnapshot* snapshot) {
  snapshot->processes.assign(static_cast<std::size_t>(capacity), LockProcessEntry{});
  snapshot->objects.clear();
  // The reference returned is good only until the next add, because push_back may move the
  // objects; each one is therefore used for its own query and then left alone.
  auto add = [&](const std::string& label, const std::string& kind,
                 const std::string& repository) -> LockObject& {
    snapshot->objects.push_back(LockObject{label, kind, repository, {}});
    snapshot->objects.back().counters.assign(static_cast<std::size_t>(capacity), LockCounters{});
    return snapshot->objects.back();
  };
  LockObject& queue = add("event queue", "event_queue", "");
  StatusCode status = GetXOLLockMetricsDataForQueue(
      capacity, &snapshot->header, snapshot->processes.data(), queue.counters.data());
  if (status != 0) return status;
  LockObject& map = add("map table", "map_table", "");
  status = GetXOLLockMetricsDataForMap(capacity, &snapshot->header, snapshot->processes.data(),
                                       map.counters.data());
  if (status != 0) return status;
  int32_t reps = context.image->header.number_reps;
  // The repository count is taken from both the attached image and the header just read, and the
  // smaller one ends the loop.
  for (int32_t r = 0; r < reps && r < snapshot->header.repository_count; ++r) {
    if (only_rep >= 0 && r != only_rep) continue;
    const RepositoryRecord record = read_record(context.repositories[r]);
    std::string name = field_text(record.name, sizeof record.name);
    LockObject& archives =
        add("archives " + name + " (repository " + std::to_string(r) + ")", "archives", name);
    status = GetXOLLockMetricsDataForRepository(
        capacity, r, &snapshot->header, snapshot->processes.data(), archives.counters.data());
    if (status != 0) return status;
  }
  // The reported count may exceed what the arrays hold: with capacity 64 and 70 processes, 64 are
  // kept. A negative count becomes an empty list.
  int32_t count = std::min(capacity, snapshot->header.process_count);
  snapshot->processes.resize(static_cast<std::size_t>(std::max(count, 0)));
  // Cutting every object to the same length keeps index p valid in both arrays.
  for (auto& object : snapshot->objects) object.counters.resize(snapshot->processes.size());
  return 0;
}

// Each object gets a table of the processes that used its lock, then totals, the longest hold, the
// modules and two histograms. All of these are summed in the single pass over the processes.
std::string render_report(const MetricsSnapshot& snapshot) {
  const LockMetricsHeader& header = snapshot.header;
  const bool names = header.display_function_names != 0;
  std::string out = printf_text(
      "LOCK METRICS: collection %s, collected %s s, %d process entries, module %s\n",
      header.collection_mode == 1 ? "on" : "off", seconds_text(header.collected_time).c_str(),
      header.process_count, names ? "names" : "numbers");
  out += "  buckets:";
  for (int i = 0; i < 4; ++i) {
    out += printf_text(" [%d..%d us]", header.buckets[i].minimum, header.buckets[i].maximum);
  }
  out += "\n";
  for (const auto& object : snapshot.objects) {
    out += "\n" + object.label + "\n";
    out += printf_text("  %-20s %8s %9s %9s %14s %14s %12s  %s\n", "process", "pid", "waits",
                       "holds", "wait total us", "hold total us", "longest us", "longest by");
    uint64_t wait_buckets[4] = {};
    uint64_t hold_buckets[4] = {};
    uint64_t total_waits = 0;
    uint64_t total_holds = 0;
    int64_t wait_sum = 0;
    int64_t hold_sum = 0;
    int32_t longest = 0;
    ModuleId longest_module = 0;
    std::string longest_process;
    int idle = 0;
    uint32_t modules[600] = {};
    for (std::size_t p = 0; p < snapshot.processes.size(); ++p) {
      const LockProcessEntry& process = snapshot.processes[p];
      const LockCounters& counters = object.counters[p];
      if (!used(counters)) {
        // Only entries with a process id count as idle; entries with neither an id nor counts are
        // left out without mention.
        idle += process.process_id > 0;
        continue;
      }
      uint64_t waits = 0;
      uint64_t holds = 0;
      for (int i = 0; i < 4; ++i) {
        waits += counters.buckets[i].wait_count;
        holds += counters.buckets[i].hold_count;
        wait_buckets[i] += counters.buckets[i].wait_count;
        hold_buckets[i] += counters.buckets[i].hold_count;
      }
      total_waits += waits;
      total_holds += holds;
      wait_sum += counters.total_wait;
      hold_sum += counters.total_hold;
      for (int k = 0; k < 600; ++k) modules[k] += counters.module_counts[k];
      // The strict comparison keeps the first process when two share the longest hold.
      if (counters.longest_hold > longest) {
        longest = counters.longest_hold;
        longest_module = counters.longest_hold_module;
        longest_process = process_name(process);
      }
      out += printf_text("  %-20s %8d %9" PRIu64 " %9" PRIu64 " %14" PRId64 " %14" PRId64
                         " %12d  %s\n",
                         process_name(process).substr(0, 20).c_str(), process.process_id, waits,
                         holds, counters.total_wait, counters.total_hold, counters.longest_hold,
                         module_label(counters.longest_hold_module, names).c_str());
    }
    out += printf_text("  %-20s %8s %9" PRIu64 " %9" PRIu64 " %14" PRId64 " %14" PRId64 "\n",
                       "totals", "", total_waits, total_holds, wait_sum, hold_sum);
    if (idle > 0) out += printf_text("  (%d more attached processes took no such lock)\n", idle);
    // Without a hold there is no process or module to name.
    if (total_holds > 0) {
      out += printf_text("  longest hold: %d us by %s in %s\n", longest, longest_process.c_str(),
                         module_label(longest_module, names).c_str());
    }
    std::string taken;
    for (int k = 0; k < 600; ++k) {
      if (modules[k] == 0) continue;
      // Slot k counts module 1000 + k, so slot 3 is printed as module 1003 or its name.
      taken += printf_text(" %s=%u", module_label(1000 + k, names).c_str(), modules[k]);
    }
    if (!taken.empty()) out += "  locks by module:" + taken + "\n";
    out += histogram("wait histogram", header.buckets, wait_buckets);
    out += histogram("hold histogram", header.buckets, hold_buckets);
  }
  return out;
}

// A null snapshot still gives a complete exposition holding only the collection gauge, so a
// monitoring system can tell "switched off" from "no answer".
std::string render_openmetrics(const MetricsSnapshot* snapshot, int32_t mode) {
  std::string out;
  out += "# TYPE xol_lock_collection_enabled gauge\n";
  out += "# HELP xol_lock_collection_enabled 1 while the historian collects lock metrics.\n";
  out += printf_text("xol_lock_collection_enabled %d\n", mode == 1 ? 1 : 0);
  if (snapshot == nullptr) return out + "# EOF\n";
  const LockMetricsHeader& header = snapshot->header;
  out += "# TYPE xol_lock_collected_seconds gauge\n";
  out += "# UNIT xol_lock_collected_seconds seconds\n";
  out += "# HELP xol_lock_collected_seconds Time during which lock metrics were collected.\n";
  out += "xol_lock_collected_seconds " + seconds_value(static_cast<double>(header.collected_time)) +
         "\n";
  // Waits and holds share one loop; `wait` selects which counts and which total it reads.
  struct Family {
    const char* name;
    const char* help;
    bool wait;
  };
  const Family families[] = {
      {"xol_lock_wait_seconds", "Time a process waited for a historian lock.", true},
      {"xol_lock_hold_seconds", "Time a process held a historian lock.", false}};
  // The pid keeps two processes of one program apart, which would otherwise yield the same series
  // twice. Queue and map have no repository, so that label is dropped for them.
  auto labels = [](const LockObject& object, const LockProcessEntry& process) {
    std::string text = "lock=\"" + object.kind + "\"";
    if (!object.repository.empty())
      text += ",repository=\"" + escape_label(object.repository) + "\"";
    text += ",process=\"" + escape_label(process_name(process)) + "\"";
    text += ",pid=\"" + std::to_string(process.process_id) + "\"";
    return text;
  };
  // The family is the outer loop because the format wants all series of a metric together under
  // its header lines.
  for (const Family& family : families) {
    out += printf_text("# TYPE %s histogram\n# UNIT %s seconds\n# HELP %s %s\n", family.name,
                       family.name, family.name, family.help);
    for (const auto& object : snapshot->objects) {
      for (std::size_t p = 0; p < snapshot->processes.size(); ++p) {
        const LockProcessEntry& process = snapshot->processes[p];
        const LockCounters& counters = object.counters[p];
        if (!active(process, counters)) continue;
        std::string label = labels(object, process);
        uint64_t cumulative = 0;
        // The last bucket also holds every time above its maximum: it is +Inf.
        for (int i = 0; i < 4; ++i) {
          // Histogram buckets are cumulative here, unlike the library's: counts of 5, 3, 0 and 2
          // are written as 5, 8, 8 and 10.
          cumulative +=
              family.wait ? counters.buckets[i].wait_count : counters.buckets[i].hold_count;
          std::string le = i == 3 ? "+Inf" : seconds_value(header.buckets[i].maximum);
          out += printf_text("%s_bucket{%s,le=\"%s\"} %" PRIu64 "\n", family.name, label.c_str(),
                             le.c_str(), cumulative);
        }
        // The sum of a histogram of times cannot be negative, so a total below zero is written as
        // 0.
        int64_t sum = family.wait ? counters.total_wait : counters.total_hold;
        out += printf_text("%s_sum{%s} %s\n", family.name, label.c_str(),
                           seconds_value(static_cast<double>(std::max<int64_t>(sum, 0))).c_str());
        // After the loop `cumulative` equals the +Inf bucket, as the count must.
        out += printf_text("%s_count{%s} %" PRIu64 "\n", family.name, label.c_str(), cumulative);
      }
    }
  }
  out += "# TYPE xol_lock_longest_hold_seconds gauge\n";
  out += "# UNIT xol_lock_longest_hold_seconds seconds\n";
  out += "# HELP xol_lock_longest_hold_seconds Longest single hold of a historian lock.\n";
  for (const auto& object : snapshot->objects) {
    // Uses the same active() test as the histograms, so the gauge covers the same processes.
    for (std::size_t p = 0; p < snapshot->processes.size(); ++p) {
      const LockProcessEntry& process = snapshot->processes[p];
      const LockCounters& counters = object.counters[p];
      if (!active(process, counters)) continue;
      out += printf_text("xol_lock_longest_hold_seconds{%s} %s\n", labels(object, process).c_str(),
                         seconds_value(counters.longest_hold).c_str());
    }
  }
  return out + "# EOF\n";
}

}  // namespace xoltool
