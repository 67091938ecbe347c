// The live page of `xolmetrics serve`: plain HTML with inline SVG and style,
// no script and no outside asset; it reloads itself.  Every number shown is
// also an attribute (data-count, data-holds) so a test can read the page as
// a browser renders it.
#include <algorithm>
#include <cstdio>

#include "tools/metrics/metrics_report.h"

namespace xoltool {
namespace {

std::string html(const std::string& raw) {
  std::string out;
  for (char c : valid_utf8(raw)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string number(uint64_t n) { return std::to_string(n); }

// Four bars, their counts above them and the bucket ranges below.
std::string histogram_svg(const char* kind, const BucketBound* bounds, const uint64_t counts[4]) {
  constexpr int kWidth = 420, kHeight = 150, kTop = 22, kBars = 100, kBar = 80, kGap = 25;
  const uint64_t top = std::max({counts[0], counts[1], counts[2], counts[3], uint64_t{1}});
  std::string out = "<figure class=\"histogram\" data-kind=\"" + std::string(kind) + "\">";
  out += "<figcaption>" + std::string(kind) + " times</figcaption>";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\">";
  for (int i = 0; i < 4; ++i) {
    const int h = counts[i] == 0 ? 0 : std::max(1, static_cast<int>(kBars * counts[i] / top));
    const int x = kGap / 2 + i * (kBar + kGap);
    const int y = kTop + kBars - h;
    out += "<rect class=\"bar\" data-count=\"" + number(counts[i]) + "\" x=\"" +
           std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(kBar) + "\" height=\"" + std::to_string(h) + "\"/>";
    out += "<text class=\"count\" x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" +
           std::to_string(y - 5) + "\">" + number(counts[i]) + "</text>";
    out += "<text class=\"range\" x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" +
           std::to_string(kTop + kBars + 18) + "\">" + html(bucket_label(bounds, i)) + "</text>";
  }
  return out + "</svg></figure>";
}

}  // namespace

std::string render_page(const std::string& instance, const MetricsSnapshot* snapshot,
                        int32_t mode, int refresh_seconds, long render) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh_seconds) + "\">"
      "<title>Lock metrics: " + html(instance) + "</title><style>"
      "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
      "section.lock{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.8em 1.2em;"
      "margin:1em 0;display:inline-block;vertical-align:top;margin-right:1em}"
      "h2{font-size:1.1em;margin:.2em 0 .5em}figure{display:inline-block;margin:0 1em 0 0}"
      "figcaption{font-size:.85em;color:#555}rect.bar{fill:#4a7bb7}"
      "figure[data-kind=hold] rect.bar{fill:#c0733a}"
      "text{font-size:11px;text-anchor:middle;fill:#333}"
      "table{border-collapse:collapse;font-size:.9em}td,th{padding:.15em .6em;text-align:right}"
      "td:first-child,th:first-child{text-align:left}.summary{font-size:.9em;margin:.3em 0 .6em}"
      "</style></head><body data-render=\"" + std::to_string(render) + "\">\n<h1>Lock metrics of instance " + html(instance) + "</h1>\n";
  if (snapshot == nullptr) {
    out += "<p class=\"state\" data-collection=\"" + std::string(mode == 1 ? "on" : "off") +
           "\">Collection is " + (mode == 1 ? "on, but the data cannot be read" : "off") +
           " (<code>xolmetrics on</code> switches it on).</p>";
    return out + "</body></html>\n";
  }
  const LockMetricsHeader& header = snapshot->header;
  const bool names = header.display_function_names != 0;
  char collected[64];
  std::snprintf(collected, sizeof collected, "%.1f", static_cast<double>(header.collected_time) / 1e6);
  out += "<p class=\"state\" data-collection=\"on\">Collecting for " + std::string(collected) +
         " s; this page reloads every " + std::to_string(refresh_seconds) + " s.</p>\n";
  int shown = 0;
  for (const LockSummary& lock : summarize(*snapshot, false)) {
    if (!lock.taken()) continue;
    ++shown;
    const SeriesCounts& t = lock.total;
    out += "<section class=\"lock\" data-lock=\"" + html(lock.object->label) + "\" data-holds=\"" +
           number(t.holds()) + "\" data-waits=\"" + number(t.waits()) + "\">";
    out += "<h2>" + html(lock.object->label) + "</h2>";
    out += "<p class=\"summary\">" + number(t.waits()) + " waits, " + number(t.holds()) +
           " holds; longest hold " + duration_text(t.longest_hold) + " by " + html(t.process) +
           " in " + html(module_label(t.longest_module, names)) + "</p>";
    out += histogram_svg("wait", header.buckets, t.wait);
    out += histogram_svg("hold", header.buckets, t.hold);
    out += "<table><tr><th>busiest processes</th><th>holds</th><th>waits</th><th>held</th></tr>";
    for (std::size_t i = 0; i < lock.series.size() && i < 5; ++i) {
      const SeriesCounts& s = lock.series[i];
      if (s.holds() + s.waits() == 0) break;
      out += "<tr><td>" + html(s.process) + "</td><td>" + number(s.holds()) + "</td><td>" +
             number(s.waits()) + "</td><td>" + duration_text(static_cast<double>(s.hold_sum)) + "</td></tr>";
    }
    out += "</table></section>\n";
  }
  if (shown == 0) out += "<p>No lock was taken yet.</p>\n";
  return out + "</body></html>\n";
}

}  // namespace xoltool
