/*
 * Turns raw lock counters into a text report. read_snapshot queries one lock object after another
 * into a MetricsSnapshot, summarize adds the table entries up into series and totals per lock,
 * snapshot_view wraps those in a MetricsView, and render_report writes the view as text. The
 * summaries hold pointers into the snapshot's objects instead of copies, so the snapshot has to
 * outlive the view. Histograms have four counts but only three maxima are used, because the last
 * bucket is open-ended. Times stay in microseconds until they are formatted.
 */
#include "tools/metrics/metrics_report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "tools/support/module_activity.h"
#include "tools/support/server_image.h"

namespace xoltool {
namespace {

// Declared apart from its definition because GCC takes the format attribute on a declaration; with
// it the compiler checks the arguments against the format string.
std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* format, ...) {
  char buffer[1024];
  va_list list;
  va_start(list, format);
  // vsnprintf cuts the result at 1023 characters, so text that can grow without limit, such as the
  // list of idle locks, is joined with string concatenation instead.
  std::vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  return buffer;
}

std::string seconds_text(int64_t micros) {
  // The remainder is padded to six digits, so 1500000 gives "1.500000" and 42 gives "0.000042";
  // llabs keeps a second minus sign out of the fraction.
  return printf_text("%" PRId64 ".%06" PRId64, micros / 1000000,
                     static_cast<int64_t>(std::llabs(micros % 1000000)));
}

// Unix microseconds as "2027-01-02 05:20:00 UTC".
std::string unix_time_text(int64_t micros) {
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm utc {};
  char text[64] = "an unknown time";
  // Zero, a negative time or a failed conversion leaves the initial text standing.
  if (micros > 0 && gmtime_r(&seconds, &utc) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string process_name(const LockProcessEntry& process) {
  return field_text(process.executable_name, sizeof process.executable_name);
}

std::string bars(const char* title, const BucketBound* bounds, const uint64_t counts[4]) {
  // The extra 1 keeps the division below from dividing by zero when all four counts are 0.
  uint64_t top = std::max({counts[0], counts[1], counts[2], counts[3], uint64_t{1}});
  std::string out = printf_text("    %s\n", title);
  for (int i = 0; i < 4; ++i) {
    // The largest count gets 40 marks and the others their share, rounded down. Counts 1200, 30,
    // 4, 0 give widths 40, 1, 0, 0, and the next line lifts the third to 1 so that a bucket with
    // few counts still differs from an empty one.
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

std::string plain_number(double v) {
  // The size picks the decimals and the sign is left to printf. For 0.004, log10 is about -2.4 and
  // its floor -3, so 5 decimals give "0.00400", trimmed to "0.004".
  const double size = std::fabs(v);
  // Three significant digits, as %.3g gives them, but never an exponent:
  // at most six decimals.
  int decimals = size >= 100  ? 0
                 : size >= 10 ? 1
                 : size >= 1  ? 2
                 : size > 0   ? std::min(6, 2 - static_cast<int>(std::floor(std::log10(size))))
                              : 0;
  std::string text = printf_text("%.*f", decimals, v);
  // Zeros are stripped only behind a decimal point; otherwise "1080" would lose its last digit and
  // become "108".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A tiny negative number rounds to "-0.000000", which the trimming leaves as "-0".
  return text == "-0" ? "0" : text;
}

std::string duration_text(double micros, const char* micro) {
  if (micros < 1000) return plain_number(micros) + " " + micro;
  if (micros < 1e6) return plain_number(micros / 1e3) + " ms";
  if (micros < 1e9) return plain_number(micros / 1e6) + " s";
  // Minutes run up to ten hours (36e8 microseconds are one hour), so 90 minutes reads "90 min" and
  // not "1.5 h".
  if (micros < 36e8 * 10) return plain_number(micros / 6e7) + " min";
  return plain_number(micros / 36e8) + " h";
}

bool entry_shown(const LockProcessEntry& process, const LockCounters& counters) {
  // A process id above 0 marks an entry in use. A free entry still counts when one of its buckets
  // is not zero, which keeps the figures of ended processes in the sums.
  if (process.process_id > 0) return true;
  for (const auto& bucket : counters.buckets) {
    if (bucket.wait_count != 0 || bucket.hold_count != 0) return true;
  }
  return false;
}

// Leaves process and pid alone: a caller that merges into a fresh series has to name it itself, as
// collector_counts does.
void SeriesCounts::merge(const SeriesCounts& other) {
  for (int i = 0; i < 4; ++i) {
    wait[i] += other.wait[i];
    hold[i] += other.hold[i];
  }
  wait_sum += other.wait_sum;
  hold_sum += other.hold_sum;
  recent_longest = std::max(recent_longest, other.recent_longest);
  collector = collector || other.collector;
  // The longest hold and its module move together, so the module is the one that held for that
  // time. On a tie the values already here stay.
  if (other.longest_hold > longest_hold) {
    longest_hold = other.longest_hold;
    longest_module = other.longest_module;
  }
}

// Adds one table entry's counters. It does not touch recent_longest or collector, which do not
// come from LockCounters.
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

SeriesCounts collector_counts(const LockSummary& lock) {
  SeriesCounts own;
  for (const SeriesCounts& s : lock.series) {
    if (!s.collector) continue;
    own.merge(s);
    // merge does not copy the name, so it is set here; with several collector series the last one
    // names the sum.
    own.process = s.process;
  }
  return own;
}

std::string module_label(ModuleId module, bool names) {
  // Module number 0 stands for no module, as in a series without a recorded hold.
  if (module == 0) return "-";
  if (names) {
    char text[256] = {};
    uint32_t length = sizeof text;
    // The status is not looked at: text starts zeroed, so a lookup that writes nothing leaves it
    // empty and the number is returned below.
    GetXOLCurrentModuleName(module, text, &length);
    if (text[0] != '\0') return text;
  }
  return std::to_string(module);
}

std::string module_doing(ModuleId module, bool names) {
  // Without names the activity is not looked up, and the result is the number alone, such as "in
  // 1005".
  const std::string activity = names ? module_activity(module) : "";
  if (activity.empty()) return "in " + module_label(module, names);
  return activity + " (" + module_label(module, names) + ")";
}

std::string bucket_label(const BucketBound* bounds, int bucket, const char* micro) {
  // The last bucket has no upper limit, so its label uses the third bucket's maximum as the lower
  // one.
  if (bucket == 3) return "> " + duration_text(bounds[2].maximum, micro);
  return "<= " + duration_text(bounds[bucket].maximum, micro);
}

double bucket_percentile(const BucketBound* bounds, const uint64_t counts[4], double q) {
  const uint64_t total = counts[0] + counts[1] + counts[2] + counts[3];
  if (total == 0) return -1;
  // The rank is the position of q among the sorted values. With maxima 50, 500 and 5000, counts
  // 1200, 30, 4, 0 and q 0.99, it is 0.99 * 1234 = 1221.66. The first bucket ends at 1200, so the
  // second is chosen and gives 50 + 450 * 21.66 / 30, about 375.
  const double rank = q * static_cast<double>(total);
  double below = 0;
  for (int i = 0; i < 3; ++i) {
    const double in_bucket = static_cast<double>(counts[i]);
    // Empty buckets are passed over, which also keeps the division by in_bucket from meeting zero.
    if (in_bucket > 0 && below + in_bucket >= rank) {
      const double lower = i == 0 ? 0 : bounds[i - 1].maximum;
      return lower + (bounds[i].maximum - lower) * (rank - below) / in_bucket;
    }
    below += in_bucket;
  }
  // The rank lies in the open-ended bucket, where there is no upper end to interpolate to.
  return bounds[2].maximum;
}

// Gives at most one rate fewer than there are points; an empty list or a single point gives none.
// The points must be in time order.
std::vector<TrendRate> trend_rates(const std::vector<TrendPoint>& points) {
  std::vector<TrendRate> rates;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const TrendPoint& a = points[i - 1];
    const TrendPoint& b = points[i];
    const double span = b.at - a.at;
    // Two points at the same moment would divide by zero, and a step backwards in time has no
    // meaningful rate.
    if (span <= 0) continue;
    // waits is unsigned, so the totals must not fall between points. hold_sum goes from
    // microseconds to seconds first: 500000 more over a span of 2 seconds gives 0.25, a lock held
    // a quarter of the time.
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
  view.live = true;
  view.have = snapshot != nullptr;
  if (snapshot != nullptr) {
    view.header = snapshot->header;
    // Each summary keeps a pointer to its LockObject in the snapshot. Adding to or clearing
    // snapshot->objects while the view is in use would leave those pointers dangling; view.objects
    // stays empty because the view owns nothing here.
    view.locks = summarize(*snapshot, per_process);
    for (const auto& p : snapshot->processes) view.attached += p.process_id > 0;
  }
  return view;
}

std::string valid_utf8(const std::string& text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The lead byte's high bits tell the sequence length. 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    // The length check comes first, so the loop below does not read past the end when a sequence
    // is cut short.
    bool ok = length > 0 && i + length <= n;
    for (std::size_t k = 1; ok && k < length; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && length > 1) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      const unsigned cp = length == 2 ? ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)
                          : length == 3
                              ? ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu)
                              : ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                    ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      ok = (length == 2 && cp >= 0x80) ||
           (length == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (length == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (!ok) {
      // Only the first byte is escaped, and scanning resumes at the next one, so valid text after
      // a bad byte survives: C3 28 becomes "\xC3(".
      out += printf_text("\\x%02X", c);
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

std::vector<std::string> repository_names(const AttachContext& context) {
  std::vector<std::string> names;
  // The position in the result is the repository index that read_snapshot later passes to the
  // query.
  for (int32_t r = 0; r < context.image->header.number_reps; ++r) {
    const RepositoryRecord record = read_record(context.repositories[r]);
    names.push_back(field_text(record.name, sizeof record.name));
  }
  return names;
}

std::string lock_label(const std::string& kind, const std::string& repository, int32_t index) {
  if (kind == "event_queue") return "event queue";
  if (kind == "map_table") return "map table";
  // Any kind other than the two above is taken as archives.
  return "archives " + repository + " (repository " + std::to_string(index) + ")";
}

// capacity is the number of table slots per object and must not be negative, since it is converted
// to an unsigned size. On a failure it returns at once: the objects read so far stay in the
// snapshot untrimmed and snapshot->processes is not updated.
StatusCode read_snapshot(const std::vector<std::string>& repositories, int32_t capacity,
                         int32_t only_rep, MetricsSnapshot* snapshot) {
  snapshot->objects.clear();
  const std::size_t slots = static_cast<std::size_t>(capacity);
  // Each object gets the process table copied with its own counters.
  auto read = [&](const std::string& kind, const std::string& repository, int32_t index,
                  auto&& query) {
    snapshot->objects.push_back(
        LockObject{lock_label(kind, repository, index), kind, repository, {}, {}, index});
    // The reference holds only until the next push_back, which may move the objects; it is used
    // just for this one query.
    LockObject& object = snapshot->objects.back();
    object.processes.assign(slots, LockProcessEntry{});
    object.counters.assign(slots, LockCounters{});
    return query(object);
  };
  StatusCode status = 0;
  // A repository named with -r: its archives lock alone.
  if (only_rep < 0) {
    status = read("event_queue", "", -1, [&](LockObject& o) {
      return GetXOLLockMetricsDataForQueue(capacity, &snapshot->header, o.processes.data(),
                                           o.counters.data());
    });
    if (status != 0) return status;
    status = read("map_table", "", -1, [&](LockObject& o) {
      return GetXOLLockMetricsDataForMap(capacity, &snapshot->header, o.processes.data(),
                                         o.counters.data());
    });
    if (status != 0) return status;
  }
  const int32_t reps = static_cast<int32_t>(repositories.size());
  for (int32_t r = 0; r < reps; ++r) {
    // An only_rep beyond the list matches nothing, so the result is status 0 with no objects.
    if (only_rep >= 0 && r != only_rep) continue;
    // The limit comes from the header that the queue and map queries filled, so those must run
    // before this loop.
    if (only_rep < 0 && r >= snapshot->header.repository_count) break;
    status = read("archives", repositories[static_cast<std::size_t>(r)], r, [&](LockObject& o) {
      return GetXOLLockMetricsDataForRepository(capacity, r, &snapshot->header, o.processes.data(),
                                                o.counters.data());
    });
    if (status != 0) return status;
  }
  // The tables were sized for capacity; with capacity 64 and 40 process entries they shrink to 40.
  // The outer max keeps a negative count from turning into a huge size.
  const std::size_t count =
      static_cast<std::size_t>(std::max(std::min(capacity, snapshot->header.process_count), 0));
  for (auto& object : snapshot->objects) {
    object.processes.resize(count);
    object.counters.resize(count);
  }
  // The table as the last copy showed it, for the count of entries in use.
  snapshot->processes = snapshot->objects.empty() ? std::vector<LockProcessEntry>{}
                                                  : snapshot->objects.back().processes;
  return 0;
}

std::vector<LockSummary> summarize(const MetricsSnapshot& snapshot, bool per_process) {
  std::vector<LockSummary> locks;
  for (const LockObject& object : snapshot.objects) {
    LockSummary lock;
    // Points into the snapshot passed in, so the summaries are valid only as long as its objects
    // stay in place.
    lock.object = &object;
    std::map<std::string, std::size_t> by_name;
    // One sum per slot of module_counts; slot k belongs to module 1000 + k.
    uint64_t modules[600] = {};
    for (std::size_t p = 0; p < object.processes.size(); ++p) {
      const LockProcessEntry& process = object.processes[p];
      const LockCounters& counters = object.counters[p];
      if (!entry_shown(process, counters)) continue;
      const std::string name = process_name(process);
      // Per process, the processes that ended (a free entry that kept its
      // counts) share one series per name, without a pid.
      const int32_t pid = per_process && process.process_id > 0 ? process.process_id : 0;
      // Assumes a new series at the end. With entries named A, B, A the third tries index 2, but
      // emplace finds A already there and returns its index 0, so the counts join the first
      // series.
      std::size_t at = lock.series.size();
      if (pid == 0) {
        auto [it, fresh] = by_name.emplace(name, at);
        at = it->second;
        if (fresh) lock.series.push_back(SeriesCounts{name});
      } else {
        lock.series.push_back(SeriesCounts{name, pid});
      }
      lock.series[at].add(counters);
      // add does not know the process name, so a change in the total's longest hold tells that
      // this entry is the new longest holder.
      const int32_t before = lock.total.longest_hold;
      lock.total.add(counters);
      if (lock.total.longest_hold > before) lock.total.process = name;
      for (int k = 0; k < 600; ++k) modules[k] += counters.module_counts[k];
    }
    // Sorting waits until the loop is over because by_name holds positions in series. Equal hold
    // counts keep the order of the table.
    std::stable_sort(
        lock.series.begin(), lock.series.end(),
        [](const SeriesCounts& a, const SeriesCounts& b) { return a.holds() > b.holds(); });
    // Modules that took no lock are left out, and the rest stay in ascending number order.
    for (int k = 0; k < 600; ++k)
      if (modules[k] != 0) lock.modules.emplace_back(1000 + k, modules[k]);
    locks.push_back(std::move(lock));
  }
  return locks;
}

// A const at namespace scope would normally be local to this file; the extern declaration in the
// header makes it visible to others.
const char* const kCollectionOffHint =
    "collection is off: `xolmetrics on` switches it on until the server stops; to collect from "
    "the server's start, start it with `xolserver --lock-metrics` or XOL_LOCK_METRICS=1 in its "
    "environment (the service's environment file)";

// The header lines come first, then one block per lock that was taken, and last a line naming the
// locks nobody took. With details a block has the table and bars, without it one-line histograms
// and the busiest processes.
std::string render_report(const MetricsView& view, bool details) {
  const LockMetricsHeader& header = view.header;
  const bool names = header.display_function_names != 0;
  std::string out =
      printf_text("LOCK METRICS: collection %s, %s s collected, %d of %d process entries in use\n",
                  view.mode == 1 ? "on" : "off", seconds_text(header.collected_time).c_str(),
                  view.attached, header.process_count);
  if (view.live) {
    out +=
        "  the processes attached now (without --live: every process since the server started)\n";
  } else {
    out += "  every process since the server started at " + unix_time_text(view.server_start_us) +
           ", ended ones included\n";
  }
  if (view.mode != 1) out += "  " + std::string(kCollectionOffHint) + "\n";
  out += "  buckets:";
  for (int i = 0; i < 4; ++i) out += (i ? ", " : " ") + bucket_label(header.buckets, i);
  out += "\n";
  std::string idle;
  for (const LockSummary& lock : view.locks) {
    // A lock without waits or holds gets no block, only its label in the closing line.
    if (!lock.taken()) {
      idle += (idle.empty() ? "" : ", ") + lock.object->label;
      continue;
    }
    const SeriesCounts& t = lock.total;
    out += "\n" + lock.object->label + "\n";
    out += printf_text("  waits %" PRIu64 " (%s in all), holds %" PRIu64 " (%s in all)", t.waits(),
                       duration_text(static_cast<double>(t.wait_sum)).c_str(), t.holds(),
                       duration_text(static_cast<double>(t.hold_sum)).c_str());
    // Without a hold there is no holder or module to name.
    if (t.holds() > 0)
      out += printf_text(", longest hold %s by %s %s", duration_text(t.longest_hold).c_str(),
                         t.process.c_str(), module_doing(t.longest_module, names).c_str());
    out += "\n";
    if (!details) {
      out += histogram_line("wait", header.buckets, t.wait);
      out += histogram_line("hold", header.buckets, t.hold);
      std::string busiest;
      // Takes up to three series in the order summarize sorted them, and stops at the first with
      // neither holds nor waits.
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
      // The name is cut to 20 bytes so that the columns stay aligned. A pid of 0 marks a series
      // summed over a name, not a single process.
      out += printf_text("  %-20s %8d %9" PRIu64 " %9" PRIu64 " %14" PRId64 " %14" PRId64
                         " %12d  %s\n",
                         s.process.substr(0, 20).c_str(), s.pid, s.waits(), s.holds(), s.wait_sum,
                         s.hold_sum, s.longest_hold, module_label(s.longest_module, names).c_str());
    }
    std::string taken;
    for (const auto& [module, count] : lock.modules)
      taken += printf_text(" %s=%" PRIu64, module_label(module, names).c_str(), count);
    // Appended directly and not through printf_text, whose buffer a long list of modules could
    // exceed.
    if (!taken.empty()) out += "  locks by module:" + taken + "\n";
    out += bars("wait histogram", header.buckets, t.wait);
    out += bars("hold histogram", header.buckets, t.hold);
  }
  if (!idle.empty()) out += "\nnobody took: " + idle + "\n";
  return out;
}

}  // namespace xoltool
