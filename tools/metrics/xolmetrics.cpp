// xolmetrics: the lock-metrics monitor.
//
//   report [-r R]            the report per lock taken (default): the totals
//                            the server keeps, every process since it
//                            started; --live the processes attached now;
//                            --details adds the table per process, --json
//                            prints JSON
//   watch SECONDS [TIMES]    redraw the report every SECONDS until SIGINT
//   openmetrics [FILE|DIR]   the OpenMetrics text format, on standard output
//                            or written atomically to FILE (in a folder: to
//                            xolsys-<instance>.prom there)
//   serve [--listen A:P]     the same over HTTP, with a live page and JSON
//   on | off                 switch collection on or off
//   clear                    restart collection from zero
//   buckets [B1,B2,B3,B4]    show the latency buckets, or set their maxima
//                            (microseconds; or MIN-MAX pairs)
//   names on | off           show module names or numbers in reports
//   sweep                    free the entries of processes that ended
//   mode                     print "on" or "off"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/status_codes.h"
#include "tools/metrics/lock_totals.h"
#include "tools/metrics/metrics_report.h"
#include "tools/metrics/metrics_server.h"
#include "tools/metrics/metrics_server_files.h"
#include "tools/support/replace_file.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

struct Monitor {
  AttachContext context;
  int32_t capacity = 0;
  int32_t only_rep = -1;
  bool details = false;      // report: the table per process
  bool json = false;         // report: JSON
  bool live = false;         // report, watch, openmetrics: the processes attached now
  bool per_process = false;  // openmetrics, serve: a series per process (pid label)
  std::string listen;        // serve: ADDRESS:PORT
  int32_t refresh = 5;       // serve: seconds between reloads of the page
  int32_t trend = 10;        // serve: seconds between the trends' points

  // The figures to show: the server's totals (served_totals), or with
  // --live one snapshot of the processes attached now (kept in *snapshot,
  // which the view points into).  False with the reason when there are none
  // to show: the totals cannot be read, or (--live) collection is off.
  bool figures(bool by_process, MetricsSnapshot* snapshot, MetricsView* view, std::string* why) {
    if (!live) {
      if (!served_totals({instance_name(), by_process, only_rep, true}, view, why)) return false;
      if (view->have) return true;
      // Nothing was collected since the server started.
      *why = status_text(kLockMetricsDataOFF) + "; " + kCollectionOffHint;
      return false;
    }
    const int32_t mode = GetXOLLockMetricsOperationMode();
    const StatusCode status = read_snapshot(context, capacity, only_rep, snapshot);
    *view = snapshot_view(instance_name(), status == 0 ? snapshot : nullptr, mode, by_process);
    if (status == 0) return true;
    *why = status_text(status) + (mode != 1 ? std::string("; ") + kCollectionOffHint : "");
    return false;
  }

  [[noreturn]] void fail_with(const std::string& text) {
    detach(&context);
    fail(kExitFailure, text);
  }
  void check(StatusCode status, const std::string& what) {
    if (status != 0) fail_with(what + ": " + status_text(status));
  }
  int done(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    detach(&context);
    return kExitOk;
  }
};

bool parse_bounds(const std::string& text, BucketBound* bounds) {
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t comma = text.find(',', start);
    if ((i < 3) != (comma != std::string::npos)) return false;
    std::string word = text.substr(start, i < 3 ? comma - start : std::string::npos);
    std::size_t dash = word.find('-', 1);
    if (dash != std::string::npos) {
      if (!parse_int32(word.substr(0, dash), &bounds[i].minimum) ||
          !parse_int32(word.substr(dash + 1), &bounds[i].maximum)) {
        return false;
      }
    } else {
      if (!parse_int32(word, &bounds[i].maximum)) return false;
      bounds[i].minimum = i == 0 ? 0 : bounds[i - 1].maximum + 1;
    }
    start = comma + 1;
  }
  return true;
}

// One report; in refresh mode a refused read is shown in place of the
// report and the refreshing goes on.
int report(Monitor& monitor, bool clear_screen, bool refreshing) {
  MetricsSnapshot snapshot;
  MetricsView view;
  std::string why;
  const bool have = monitor.figures(monitor.details, &snapshot, &view, &why);
  // JSON says whether collection is on even without figures.
  if (monitor.json && (have || monitor.live || view.server_start_us > 0)) {
    std::fputs(render_json(view).c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
  }
  if (clear_screen) std::fputs("\033[H\033[2J", stdout);
  if (!have && refreshing) {
    std::printf("LOCK METRICS: %s\n", why.c_str());
    std::fflush(stdout);
    return kExitOk;
  }
  if (!have) {
    warn("lock metrics: " + why);
    return kExitFailure;
  }
  std::fputs(render_report(view, monitor.details).c_str(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

int openmetrics(Monitor& monitor, const std::vector<std::string>& words) {
  if (words.size() > 2) usage_error("usage: openmetrics [FILE|DIR]");
  MetricsSnapshot snapshot;
  MetricsView view;
  std::string why;
  // Without figures the exposition still says whether collection is on.
  if (!monitor.figures(monitor.per_process, &snapshot, &view, &why))
    warn("lock metrics: " + why);
  else if (view.mode != 1)
    warn(std::string("lock metrics: ") + kCollectionOffHint);
  std::string text = render_exposition(view, Exposition::kOpenMetrics);
  if (words.size() == 1) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    detach(&monitor.context);
    return kExitOk;
  }
  // A folder (a text-file collector's) gets a file per instance, so that two
  // instances never write one file.
  std::string target = words[1];
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    target +=
        (target.back() == '/' ? "" : "/") + std::string("xolsys-") + instance_name() + ".prom";
  // Written beside the target and renamed, so a collector never reads half a file.
  std::string why_not;
  if (!replace_regular_file(target, text, &why_not)) monitor.fail_with(why_not);
  detach(&monitor.context);
  return kExitOk;
}

int serve(Monitor& monitor) {
  ServeOptions options;
  options.refresh_seconds = monitor.refresh;
  options.trend_seconds = monitor.trend;
  if (!monitor.listen.empty() && !parse_listen(monitor.listen, &options))
    monitor.fail_with("--listen takes ADDRESS:PORT, not '" + monitor.listen + "'");
  const TotalsQuery query{instance_name(), monitor.per_process, monitor.only_rep};
  ServeSources sources;
  sources.totals = [query](MetricsView* view, std::string* why) {
    return served_totals(query, view, why);
  };
  sources.key_files = [&] { return key_file_figures(monitor.context, monitor.only_rep); };
  sources.backups = [&] { return backup_figures(monitor.context, monitor.only_rep); };
  // Once listening: what the figures will lack.
  sources.listening = [&] {
    MetricsView view;
    std::string why;
    if (!sources.totals(&view, &why))
      warn("lock metrics: " + why);
    else if (view.mode != 1)
      warn(std::string("lock metrics: ") + kCollectionOffHint);
  };
  catch_interrupts();
  std::string why;
  if (!serve_metrics(options, sources, &why)) monitor.fail_with(why);
  return monitor.done("stopped serving");
}

// Redraws the report every `interval` seconds, `times` times (-1: until
// SIGINT or SIGTERM).
int watch(Monitor& monitor, int32_t interval, int32_t times) {
  catch_interrupts();
  bool tty = ::isatty(1) == 1;
  int code = kExitOk;
  for (int32_t shown = 0; !interrupted() && (times < 0 || shown < times); ++shown) {
    if (shown > 0) {
      for (int32_t tenth = 0; tenth < interval * 10 && !interrupted(); ++tenth) vyr_nap(100000);
      if (interrupted()) break;
    }
    code = report(monitor, tty, true);
    if (code != kExitOk) break;
  }
  detach(&monitor.context);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  init(argc, argv, "xolmetrics", "xolmetrics.txt");
  SplitArgs args = split_args(argc, argv);
  Monitor monitor;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.words.size(); ++i) {
    const std::string& w = args.words[i];
    if (w == "--details") {
      monitor.details = true;
    } else if (w == "--json") {
      monitor.json = true;
    } else if (w == "--live") {
      monitor.live = true;
    } else if (w == "--per-process") {
      monitor.per_process = true;
    } else if (w.rfind("--listen=", 0) == 0) {
      monitor.listen = w.substr(9);
    } else if (w == "--listen" && i + 1 < args.words.size()) {
      monitor.listen = args.words[++i];
    } else if (w.rfind("--refresh=", 0) == 0) {
      if (!parse_int32(w.substr(10), &monitor.refresh) || monitor.refresh < 1 ||
          monitor.refresh > 3600)
        usage_error("--refresh takes 1 to 3600 seconds");
    } else if (w.rfind("--trend=", 0) == 0) {
      if (!parse_int32(w.substr(8), &monitor.trend) || monitor.trend < 1 || monitor.trend > 600)
        usage_error("--trend takes 1 to 600 seconds");
    } else if (w.rfind("--", 0) == 0) {
      usage_error("unknown option '" + w + "'");
    } else {
      words.push_back(w);
    }
  }
  if (words.empty()) words.push_back("report");
  const std::string command = words[0];
  static const char* const known[] = {"report", "watch",   "openmetrics", "serve", "on",  "off",
                                      "clear",  "buckets", "names",       "sweep", "mode"};
  bool valid = false;
  for (const char* name : known) valid = valid || command == name;
  if (!valid) usage_error("unknown command '" + command + "'");

  // Check the words before attaching.
  int32_t interval = 0;
  int32_t times = -1;
  BucketBound bounds[4] = {};
  if (command == "watch") {
    if (words.size() < 2 || words.size() > 3 || !parse_int32(words[1], &interval) || interval < 1 ||
        (words.size() == 3 && (!parse_int32(words[2], &times) || times < 1))) {
      usage_error("usage: watch SECONDS [TIMES] (SECONDS and TIMES 1 or more)");
    }
  } else if (command == "buckets") {
    if (words.size() > 2) usage_error("usage: buckets [B1,B2,B3,B4]");
    if (words.size() == 2 && !parse_bounds(words[1], bounds)) {
      usage_error("buckets '" + words[1] + "' are not four maxima or MIN-MAX pairs");
    }
  } else if (command == "names") {
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
      usage_error("usage: names on|off");
    }
  } else if (command != "openmetrics" && words.size() > 1) {
    usage_error("unexpected argument '" + words[1] + "'");
  }

  if ((monitor.details || monitor.json) && command != "report" && command != "watch")
    usage_error("--details and --json belong to report and watch");
  if (monitor.per_process && command != "openmetrics" && command != "serve")
    usage_error("--per-process belongs to openmetrics and serve");
  if (monitor.live && command != "report" && command != "watch" && command != "openmetrics")
    usage_error("--live belongs to report, watch and openmetrics");
  if (!monitor.listen.empty() && command != "serve") usage_error("--listen belongs to serve");
  if (monitor.refresh != 5 && command != "serve") usage_error("--refresh belongs to serve");
  if (monitor.trend != 10 && command != "serve") usage_error("--trend belongs to serve");
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRefused);
  bool named = args.standard.size() > 1;
  attach(args, &monitor.context, accepted);
  if (named) monitor.only_rep = monitor.context.rep;
  ServerWords server = read_server_words(monitor.context.image);
  monitor.capacity =
      server.magic == kServerMagic && server.lock_processes > 0 ? server.lock_processes : 4096;

  if (command == "report") {
    int code = report(monitor, false, false);
    detach(&monitor.context);
    return code;
  }
  if (command == "watch") return watch(monitor, interval, times);
  if (command == "openmetrics") return openmetrics(monitor, words);
  if (command == "serve") return serve(monitor);
  if (command == "mode") {
    return monitor.done(GetXOLLockMetricsOperationMode() == 1 ? "on" : "off");
  }
  if (command == "on" || command == "off") {
    monitor.check(EnableDisableXOLLockMetricsData(command == "on" ? 1 : 0), "collection");
    return monitor.done("collection " + command);
  }
  if (command == "clear") {
    monitor.check(ClearAllXOLLockMetricsData(), "clear");
    return monitor.done("lock metrics cleared");
  }
  if (command == "names") {
    monitor.check(EnableDisableXOLDisplayFunctionNames(words[1] == "on" ? 1 : 0), "names");
    return monitor.done("module names " + words[1]);
  }
  if (command == "sweep") {
    int32_t cursor = 0;
    monitor.check(CleanUpXOLProcessEntries(&cursor, 1024), "sweep");
    return monitor.done("entries of ended processes freed");
  }
  // buckets
  if (words.size() == 2) {
    const StatusCode status = SetXOLConfigBuckets(bounds);
    if (status == kLockMetricsCollectionOn) {
      monitor.fail_with("buckets change only while collection is off (xolmetrics off first): " +
                        status_text(status));
    }
    monitor.check(status, "buckets");
  }
  monitor.check(GetXOLConfigBuckets(bounds), "buckets");
  std::string line = "buckets:";
  for (const auto& bound : bounds) {
    line += " " + std::to_string(bound.minimum) + "-" + std::to_string(bound.maximum);
  }
  return monitor.done(line);
}
