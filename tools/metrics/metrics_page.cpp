// The live page of `xolmetrics serve`: plain HTML with inline SVG and style,
// no script and no outside asset; it reloads itself.  Every number drawn is
// also an attribute (data-count, data-us, data-values) so a test can read the
// page as a browser renders it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/metrics/metrics_report.h"

namespace xoltool {
namespace {

// The hex escape ends before the s because s is not a hex digit; a letter from a to f there would
// be read as part of it.
constexpr const char* kMicro = "\xC2\xB5s";  // µs

// Escapes for element text and for attributes in either kind of quote. Apply it once: a second
// pass would turn &lt; into &amp;lt; and show the entity itself.
std::string html(const std::string& raw) {
  std::string out;
  for (char c : valid_utf8(raw)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string number(uint64_t n) { return std::to_string(n); }

// Coordinates and exact values for attributes.
std::string fixed(double v, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}
// Keeps up to nine significant digits and drops trailing zeros, so 0.0125 stays "0.0125" where
// fixed() at its default would give "0.0".
std::string exact(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Takes microseconds, so callers holding seconds multiply by 1e6 first.
std::string duration(double micros) { return duration_text(micros, kMicro); }

// "1", "10", "100", "1k" ... for the axis of counts.
std::string count_text(double v) {
  // Meant for the powers of ten on the grid: the k and M forms have no decimals, so 1000 gives
  // "1k" but 1500 would lose its half.
  if (v >= 1e6) return fixed(v / 1e6, 0) + "M";
  if (v >= 1e3) return fixed(v / 1e3, 0) + "k";
  return fixed(v, 0);
}

// A rate's axis label, short and plain: "1.5", "250", "1080", "0.02",
// "12.3k", "4.5M" (a label of the left axis must fit its margin).
std::string rate_text(double v) {
  if (v >= 1e6) return plain_number(v / 1e6) + "M";
  if (v >= 1e4) return plain_number(v / 1e3) + "k";
  return plain_number(v);
}

// SVG's y grows downwards, so the charts subtract heights from base(). With these margins the
// inner area is 302 by 120 units, from x 50 to 352 and from y 16 down to 136.
struct Plot {  // the drawing area of a chart inside its viewBox
  static constexpr double kWidth = 360, kHeight = 170, kLeft = 50, kRight = 8, kTop = 16,
                          kBottom = 34;
  static constexpr double inner_width() { return kWidth - kLeft - kRight; }
  static constexpr double inner_height() { return kHeight - kTop - kBottom; }
  static constexpr double base() { return kHeight - kBottom; }
};

// The size is given by the viewBox alone, which lets the stylesheet stretch the chart to its
// column while the coordinates stay fixed.
std::string svg_open(const char* label) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + fixed(Plot::kWidth, 0) + " " +
         fixed(Plot::kHeight, 0) + "\" role=\"img\" aria-label=\"" + std::string(label) + "\">";
}

std::string line(double x1, double y1, double x2, double y2, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + fixed(x1) + "\" y1=\"" + fixed(y1) +
         "\" x2=\"" + fixed(x2) + "\" y2=\"" + fixed(y2) + "\"/>";
}

// The content is inserted as it stands, so a caller passes it through html() unless it consists of
// plain digits and units.
std::string text(double x, double y, const char* cls, const std::string& content) {
  return "<text class=\"" + std::string(cls) + "\" x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\">" +
         content + "</text>";
}

// The four buckets as bars on a log scale (log10 of 1 + count, so a single
// count still shows), with a y axis in decades and the ranges below.
std::string histogram_svg(const char* kind, const BucketBound* bounds, const uint64_t counts[4]) {
  // The floor of 1 gives an empty histogram an axis of one decade.
  const uint64_t top = std::max({counts[0], counts[1], counts[2], counts[3], uint64_t{1}});
  // The axis has as many decades as the tallest bar needs: 9 gives log10(10), so one decade, 10
  // already needs two, and 250 needs three.
  const int decades =
      std::max(1, static_cast<int>(std::ceil(std::log10(static_cast<double>(top) + 1))));
  // A count of 0 lies on the base line. With three decades a count of 99 is log10(100) = 2 of 3
  // up, at y = 136 - 80 = 56.
  auto y_of = [&](double count) {
    return Plot::base() - Plot::inner_height() * std::log10(count + 1) / decades;
  };
  std::string out = "<figure class=\"histogram\" data-kind=\"" + std::string(kind) + "\">";
  out += "<figcaption>" + std::string(kind) + " times (count, log scale)</figcaption>";
  out += svg_open(kind);
  for (int d = 0; d <= decades; ++d) {
    const double value = std::pow(10.0, d);
    // The lowest line stands for a count of 0, not 10^0 = 1. The others pass through the same 1 +
    // count scale as the bars, so a bar of 10 ends exactly on the line marked 10.
    const double y = y_of(d == 0 ? 0 : value);
    out += line(Plot::kLeft, y, Plot::kWidth - Plot::kRight, y, "grid");
    out += text(Plot::kLeft - 4, y + 3, "axis", d == 0 ? "0" : count_text(value));
  }
  out += line(Plot::kLeft, Plot::kTop, Plot::kLeft, Plot::base(), "axis");
  const double slot = Plot::inner_width() / 4;
  for (int i = 0; i < 4; ++i) {
    // A slot is 75.5 units wide. The bar takes 76 % of it with 12 % free on either side, so the
    // slot's centre, where the labels go, is x plus 38 %.
    const double x = Plot::kLeft + i * slot + slot * 0.12;
    const double y = y_of(static_cast<double>(counts[i]));
    out += "<rect class=\"bar\" data-count=\"" + number(counts[i]) + "\" x=\"" + fixed(x) +
           "\" y=\"" + fixed(y) + "\" width=\"" + fixed(slot * 0.76) + "\" height=\"" +
           fixed(Plot::base() - y) + "\"/>";
    out += text(x + slot * 0.38, y - 4, "count", number(counts[i]));
    // The range label goes through html(), as a bucket label may hold characters such as "<".
    out += text(x + slot * 0.38, Plot::base() + 16, "range", html(bucket_label(bounds, i, kMicro)));
  }
  return out + "</svg></figure>";
}

// The seconds a trend shows: the last hour, or since the server started
// (a minute at least) while it has served for less.
double trend_span(double now) { return std::clamp(std::ceil(now / 60) * 60, 60.0, kTrendSeconds); }

// A rate as a line over the trend's span, with its axis from 0 to the
// largest rate and the time axis in minutes before now.
std::string trend_svg(const char* kind, const char* caption, const std::vector<TrendRate>& rates,
                      double now, bool hold) {
  // Rounded up to whole minutes: 130 seconds of service give a span of 180.
  const double span = trend_span(now);
  double top = 0;
  for (const TrendRate& r : rates)
    if (now - r.at <= span)
      top = std::max(top, hold ? r.hold_seconds_per_second : r.waits_per_second);
  // Leaves a tenth of headroom above the highest point. With no rate above zero the scale is 1,
  // which keeps y_of from dividing by zero.
  const double scale = top > 0 ? top * 1.1 : 1;
  // Maps `now` to the right edge and now - span to the left one. After 130 seconds with a span of
  // 180, a reading at second 0 lies at about x = 134, and the space to its left stays empty.
  auto x_of = [&](double at) {
    return Plot::kLeft + Plot::inner_width() * (1 - (now - at) / span);
  };
  auto y_of = [&](double v) { return Plot::base() - Plot::inner_height() * v / scale; };
  const int minutes = static_cast<int>(span / 60);
  std::string out = "<figure class=\"trend\" data-kind=\"" + std::string(kind) + "\">";
  out += "<figcaption>" + std::string(caption) + ", last " +
         (minutes == 60 ? std::string("hour") : std::to_string(minutes) + " min") +
         "</figcaption>" + svg_open(kind);
  // Three grid lines: zero, the middle and the top of the scale. The top one includes the
  // headroom, so its label is higher than the largest rate.
  for (const double v : {0.0, scale / 2, scale}) {
    out += line(Plot::kLeft, y_of(v), Plot::kWidth - Plot::kRight, y_of(v), "grid");
    // Hold time per second reads best as a duration: "350 µs" a second.
    out += text(Plot::kLeft - 4, y_of(v) + 3, "axis",
                v == 0 ? "0"
                : hold ? duration(v * 1e6)
                       : rate_text(v));
  }
  // Ticks a round number of seconds or minutes apart, at most four.
  double step = 900;
  // Takes the first step that fits into the span at most four times: for 180 seconds 15 and 30 are
  // too fine, so it is 60. An hour is too long for all the candidates and keeps the 900 set above.
  for (const double candidate : {15.0, 30.0, 60.0, 120.0, 300.0, 600.0}) {
    if (span / candidate <= 4) {
      step = candidate;
      break;
    }
  }
  // Ticks are counted back from now, so "now" is written as well as up to four times before it.
  // The half second absorbs rounding when the last tick falls on the span's end.
  for (int k = 0; k * step <= span + 0.5; ++k) {
    // The label's unit follows the step: with 15 the third tick back reads "-45 s", with 300 the
    // second reads "-10 min".
    const long shown = std::lround(step < 60 ? k * step : k * step / 60);
    out += text(x_of(now - k * step), Plot::base() + 16, "range",
                k == 0 ? "now" : "-" + std::to_string(shown) + (step < 60 ? " s" : " min"));
  }
  out += line(Plot::kLeft, Plot::kTop, Plot::kLeft, Plot::base(), "axis");
  // Three lists filled in step, so the nth entry in data-at, data-values and points belongs to the
  // same rate. A filter added for one has to apply to all.
  std::string points, at, values;
  for (const TrendRate& r : rates) {
    if (now - r.at > span) continue;
    const double v = hold ? r.hold_seconds_per_second : r.waits_per_second;
    points += (points.empty() ? "" : " ") + fixed(x_of(r.at)) + "," + fixed(y_of(v));
    at += (at.empty() ? "" : " ") + exact(r.at);
    values += (values.empty() ? "" : " ") + exact(v);
  }
  // Written even without points, so the attributes are there to be read, though empty.
  out += "<polyline class=\"line\" data-at=\"" + at + "\" data-values=\"" + values +
         "\" points=\"" + points + "\"/>";
  if (rates.empty())
    out += text(Plot::kLeft + Plot::inner_width() / 2, Plot::kTop + Plot::inner_height() / 2,
                "note", "no trend yet");
  return out + "</svg></figure>";
}

// Builds one row for waits and one for holds, with the columns taken from kPercentiles in both the
// heading and the rows, so a new percentile needs no change here.
std::string percentile_rows(const BucketBound* bounds, const SeriesCounts& t) {
  std::string out = "<table class=\"percentiles\"><tr><th>estimated</th>";
  for (const Percentile& p : kPercentiles) out += "<th>" + std::string(p.name) + "</th>";
  out += "</tr>";
  for (const bool wait : {true, false}) {
    out += "<tr data-kind=\"" + std::string(wait ? "wait" : "hold") + "\"><td>" +
           (wait ? "wait" : "hold") + "</td>";
    for (const Percentile& p : kPercentiles) {
      // A negative value means no estimate: the cell shows a dash and has no data-us, so a reader
      // of the page can tell it from a time of zero.
      const double v = bucket_percentile(bounds, wait ? t.wait : t.hold, p.q);
      out += v < 0 ? "<td data-q=\"" + std::string(p.name) + "\">-</td>"
                   : "<td data-q=\"" + std::string(p.name) + "\" data-us=\"" + exact(v) + "\">" +
                         duration(v) + "</td>";
    }
    out += "</tr>";
  }
  return out + "</table>";
}

// The selectors rely on class names and data-kind values written by the functions above and below:
// "hold" colours the bars and "hold_rate" the line. Renaming one of them in the code without
// changing it here loses the style silently.
constexpr const char* kStyle =
    "*{box-sizing:border-box}body{font-family:system-ui,sans-serif;margin:0;padding:1em 1.5em;"
    "color:#222;background:#f6f7f9}header{display:flex;flex-wrap:wrap;align-items:baseline;"
    "gap:.4em 1.5em}h1{font-size:1.35em;margin:.2em 0}nav a{margin-right:1em}"
    "main{display:grid;grid-template-columns:repeat(auto-fit,minmax(40em,1fr));gap:1em;margin:1em "
    "0}"
    "section.lock{background:#fff;border:1px solid #d8dbe0;border-radius:6px;padding:.8em 1.2em}"
    "h2{font-size:1.1em;margin:.2em 0 .4em}.totals{margin:.2em 0 .6em;font-size:.95em}"
    ".charts{display:grid;grid-template-columns:1fr 1fr;gap:.5em 1em}figure{margin:0}"
    "figure svg{width:100%;height:auto;display:block}figcaption{font-size:.85em;color:#555}"
    "rect.bar{fill:#4a7bb7}figure[data-kind=hold] rect.bar{fill:#c0733a}"
    "polyline.line{fill:none;stroke:#4a7bb7;stroke-width:1.8}"
    "figure[data-kind=hold_rate] polyline.line{stroke:#c0733a}"
    "line.grid{stroke:#e3e5e8}line.axis{stroke:#888}"
    "text{font-size:10px;fill:#333}text.axis{text-anchor:end}text.count,text.range,text.note"
    "{text-anchor:middle}text.note{fill:#999}"
    "table{border-collapse:collapse;font-size:.9em;margin:.6em 1.5em .2em 0;display:inline-table;"
    "vertical-align:top}td,th{padding:.15em .6em;text-align:right;border-bottom:1px solid #eee}"
    "td:first-child,th:first-child{text-align:left}.note{color:#555;font-size:.9em;max-width:60em}"
    ".idle ul{display:inline;padding:0}.idle li{display:inline;margin-right:1.2em}"
    "p.collector{font-size:.85em;color:#555;margin:-.3em 0 .6em}tr.collector td{color:#777}";

}  // namespace

// Builds the whole document as one string from the view alone, with no state kept between calls.
// The view's names and labels pass through html() on their way in. `render` is only copied to
// data-render on the body.
std::string render_page(const MetricsView& view, int refresh_seconds, long render) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(refresh_seconds) +
      "\">"
      "<title>Lock metrics: " +
      html(view.instance) + "</title><style>" + kStyle + "</style></head><body data-render=\"" +
      std::to_string(render) + "\">\n<header><h1>Lock metrics of instance " + html(view.instance) +
      "</h1><nav><a href=\"/metrics\">/metrics</a>"
      "<a href=\"/api/metrics.json\">/api/metrics.json</a></nav></header>\n";
  // Without figures the page ends here, so this branch closes the document itself. A reported
  // problem takes precedence over the collection state. For the hint, the first character is
  // dropped and a capital C put in its place to start the sentence.
  if (!view.have) {
    out += "<p class=\"state\" data-collection=\"" + std::string(view.mode == 1 ? "on" : "off") +
           "\">" +
           (!view.problem.empty() ? "No figures: " + html(view.problem)
            : view.mode == 1      ? std::string("Collection is on; no sample yet.")
                                  : "C" + html(kCollectionOffHint + 1) + ".") +
           "</p>";
    return out + "</body></html>\n";
  }
  const LockMetricsHeader& header = view.header;
  const bool names = header.display_function_names != 0;
  // The collected time is already in microseconds, while served_seconds has to be converted for
  // duration().
  out += "<p class=\"state\" data-collection=\"" + std::string(view.mode == 1 ? "on" : "off") +
         "\">" + (view.mode == 1 ? "Collecting" : "Collection is off; collected") + " for " +
         duration(static_cast<double>(header.collected_time)) +
         "; every process since the server started, " + duration(view.served_seconds * 1e6) +
         " ago, ended ones included; this page reloads every " + std::to_string(refresh_seconds) +
         " s.</p>\n<main>\n";
  // Filled during the loop over the locks and written after the main element, so idle locks make
  // one short list and not empty sections.
  std::string idle;
  int shown = 0;
  // The index also selects the lock's trend, so view.trends must be in the same order as
  // view.locks.
  for (std::size_t k = 0; k < view.locks.size(); ++k) {
    const LockSummary& lock = view.locks[k];
    if (!lock.taken()) {
      idle += "<li>" + html(lock.object->label) + "</li>";
      continue;
    }
    ++shown;
    const SeriesCounts& t = lock.total;
    out += "<section class=\"lock\" data-lock=\"" + html(lock.object->label) + "\" data-holds=\"" +
           number(t.holds()) + "\" data-waits=\"" + number(t.waits()) + "\">";
    out += "<h2>" + html(lock.object->label) + "</h2>";
    out += "<p class=\"totals\">" + number(t.waits()) + " waits (" +
           duration(static_cast<double>(t.wait_sum)) + " in all), " + number(t.holds()) +
           " holds (" + duration(static_cast<double>(t.hold_sum)) + " in all); longest hold " +
           duration(t.longest_hold) + " by " + html(t.process) + " " +
           html(module_doing(t.longest_module, names));
    if (view.recent_window > 0)
      out += "; longest in the last " + std::to_string(view.recent_window) + " s " +
             duration(t.recent_longest);
    out += "</p>";
    // The collecting server samples the table ten times a second under the
    // event-queue lock: its holds are told apart from the historian's.
    const SeriesCounts own = collector_counts(lock);
    // The remainders in this paragraph are differences passed to number(), which takes an unsigned
    // value, so the collector's counts have to be part of the lock's totals.
    if (own.holds() + own.waits() > 0) {
      out +=
          "<p class=\"collector\" data-holds=\"" + number(own.holds()) + "\" data-waits=\"" +
          number(own.waits()) + "\">Of these, " + number(own.holds()) + " holds (" +
          duration(static_cast<double>(own.hold_sum)) + " in all) and " + number(own.waits()) +
          " waits are the collector's own (" + html(own.process) +
          ", which samples the lock metrics ten times a second); the historian's processes took " +
          number(t.holds() - own.holds()) + " holds and " + number(t.waits() - own.waits()) +
          " waits.</p>";
    }
    out += "<div class=\"charts\">";
    out += histogram_svg("wait", header.buckets, t.wait);
    out += histogram_svg("hold", header.buckets, t.hold);
    // A view may carry fewer trends than locks, or none. The section then has just its two
    // histograms.
    if (k < view.trends.size()) {
      // Computed once and drawn twice, as waits and as hold time. The view's served_seconds serves
      // as `now`, so it and the times in the rates must count from the same start.
      const std::vector<TrendRate> rates = trend_rates(view.trends[k]);
      out += trend_svg("wait_rate", "waits per second", rates, view.served_seconds, false);
      out += trend_svg("hold_rate", "hold time per second", rates, view.served_seconds, true);
    }
    out += "</div>" + percentile_rows(header.buckets, t);
    out +=
        "<table class=\"busiest\"><tr><th>busiest processes</th><th>holds</th><th>waits</th>"
        "<th>held</th></tr>";
    // At most five rows, taken from the front: the table relies on the series arriving sorted by
    // holds, as MetricsHistory delivers them.
    for (std::size_t i = 0; i < lock.series.size() && i < 5; ++i) {
      const SeriesCounts& s = lock.series[i];
      if (s.holds() + s.waits() == 0) break;
      // The pid is shown when there is one. Series grouped by name, and the totals of ended
      // processes, have pid 0 and show the name alone.
      out += "<tr" + std::string(s.collector ? " class=\"collector\"" : "") + "><td>" +
             html(s.process) + (s.pid > 0 ? " " + std::to_string(s.pid) : "") +
             (s.collector ? " (collector)" : "") + "</td><td>" + number(s.holds()) + "</td><td>" +
             number(s.waits()) + "</td><td>" + duration(static_cast<double>(s.hold_sum)) +
             "</td></tr>";
    }
    out += "</table></section>\n";
  }
  out += "</main>\n";
  // Depends on the sections written and not on view.locks, which may be full of idle locks.
  if (shown == 0) out += "<p>No lock was taken yet.</p>\n";
  if (!idle.empty()) out += "<div class=\"idle\">Nobody took: <ul>" + idle + "</ul></div>\n";
  out +=
      "<p class=\"note\">Percentiles are estimated from the four buckets as Prometheus's "
      "<code>histogram_quantile</code> does: the bucket the rank falls in is found from the "
      "counts, and the value is interpolated linearly between that bucket's lower bound (the "
      "previous maximum, 0 for the first) and its maximum; a rank in the last bucket, which has "
      "no upper bound, shows the third bucket's maximum. The trends are the rates between this "
      "page's readings of the totals.</p>\n";
  return out + "</body></html>\n";
}

}  // namespace xoltool
