// xolmetrics: the lock-metrics monitor.
//
//   report [-r R]            the report per lock object and process (default)
//   watch SECONDS [TIMES]    redraw the report every SECONDS until SIGINT
//   openmetrics [FILE]       the OpenMetrics text format, on standard output
//                            or written atomically to FILE
//   on | off                 switch collection on or off
//   clear                    restart collection from zero
//   buckets [B1,B2,B3,B4]    show the latency buckets, or set their maxima
//                            (microseconds; or MIN-MAX pairs)
//   names on | off           show module names or numbers in reports
//   sweep                    free the entries of processes that ended
//   mode                     print "on" or "off"
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/status_codes.h"
#include "tools/metrics_report.h"
#include "tools/replace_file.h"
#include "tools/server_image.h"
#include "tools/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

struct Monitor {
  AttachContext context;
  int32_t capacity = 0;
  int32_t only_rep = -1;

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

// One report; in refresh mode a refused read (collection off) is shown in
// place of the report and the refreshing goes on.
int report(Monitor& monitor, bool clear_screen, bool refreshing) {
  MetricsSnapshot snapshot;
  StatusCode status = read_snapshot(monitor.context, monitor.capacity, monitor.only_rep, &snapshot);
  if (clear_screen) std::fputs("\033[H\033[2J", stdout);
  if (status != 0 && refreshing) {
    std::printf("LOCK METRICS: %s\n", status_text(status).c_str());
    std::fflush(stdout);
    return kExitOk;
  }
  if (status != 0) {
    warn("lock metrics: " + status_text(status));
    return kExitFailure;
  }
  std::fputs(render_report(snapshot).c_str(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

int openmetrics(Monitor& monitor, const std::vector<std::string>& words) {
  if (words.size() > 2) usage_error("usage: openmetrics [FILE]");
  int32_t mode = GetXOLLockMetricsOperationMode();
  MetricsSnapshot snapshot;
  bool have = false;
  if (mode == 1) {
    StatusCode status =
        read_snapshot(monitor.context, monitor.capacity, monitor.only_rep, &snapshot);
    have = status == 0;
  }
  std::string text = render_openmetrics(have ? &snapshot : nullptr, mode);
  if (words.size() == 1) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    detach(&monitor.context);
    return kExitOk;
  }
  // Written beside the target and renamed, so a collector never reads half a file.
  std::string why;
  if (!replace_regular_file(words[1], text, &why)) monitor.fail_with(why);
  detach(&monitor.context);
  return kExitOk;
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
  std::vector<std::string> words = args.words;
  if (words.empty()) words.push_back("report");
  const std::string command = words[0];
  static const char* const known[] = {"report", "watch",   "openmetrics", "on",    "off",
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

  Monitor monitor;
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
