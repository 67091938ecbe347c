/*
 * Turns one checker report into what the user sees and into the exit code. The report is printed
 * first, as a JSON object or, for a sound tree, as one "ok" line; warnings and failures come after
 * it, and the exit code does not depend on the format. A damaged tree is dealt with before
 * repeated keys, and those before a refused journal, so the gravest finding comes first.
 */
#include "tools/keys/key_verify.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

// "5 100.000000 (2 records), 7 20.000000 (3 records)" and how many more.
std::string repeats_text(const xol::btree::KeyFileReport& report) {
  std::string text;
  for (const auto& repeat : report.repeats) {
    if (!text.empty()) text += ", ";
    text += std::to_string(repeat.key.id) + " " + format_time(repeat.key.start) + " (" +
            std::to_string(repeat.count) + " records)";
  }
  // The report may list fewer repeated keys than it counted: with 12 counted and 10 listed the
  // text ends in " and 2 more".
  const auto more = report.repeated_keys - static_cast<std::int64_t>(report.repeats.size());
  if (more > 0) text += " and " + std::to_string(more) + " more";
  return text;
}

void print_json(const std::string& path, const xol::btree::KeyFileReport& report) {
  nlohmann::ordered_json doc{{"path", path}, {"ok", report.ok}};
  if (!report.ok) doc["problem"] = report.problem;
  doc["records"] = report.records;
  doc["nodes"] = report.nodes;
  doc["levels"] = report.levels;
  doc["completed_change"] = report.recovered;
  doc["read_through_journal"] = report.pending;
  doc["repeated_keys"] = report.repeated_keys;
  nlohmann::ordered_json repeats = nlohmann::json::array();
  for (const auto& repeat : report.repeats)
    repeats.push_back({{"id", repeat.key.id},
                       {"start", format_time(repeat.key.start)},
                       {"records", repeat.count}});
  doc["repeats"] = repeats;
  if (!report.journal.empty()) doc["journal_problem"] = report.journal;
  // With the replace handler, bytes in a path or problem text that are not valid UTF-8 become
  // replacement characters; the default handler would throw and no object would be printed.
  std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

int report_verdict(const std::string& path, const xol::btree::KeyFileReport& report, bool json) {
  if (json) print_json(path, report);
  if (!report.ok) fail(kExitFailure, "key file " + path + " is damaged: " + report.problem);
  if (!json) {
    std::printf("ok: %lld records, %lld nodes, %d levels", static_cast<long long>(report.records),
                static_cast<long long>(report.nodes), report.levels);
    if (report.recovered) std::printf(", an unfinished change completed");
    if (report.pending) std::printf(", an unfinished change read through its journal");
    std::printf("\n");
  }
  const bool repeated = report.repeated_keys > 0;
  if (repeated) {
    // Standard output is buffered, so without the flush the warning could appear ahead of the "ok"
    // line when both streams go to one place.
    std::fflush(stdout);
    warn(std::to_string(report.repeated_keys) +
         (report.repeated_keys == 1 ? " key is" : " keys are") +
         " stored more than once: " + repeats_text(report));
  }
  // The key file itself is sound; its journal is not usable.
  if (!report.journal.empty()) fail(kExitFailure, report.journal);
  return repeated ? kExitRepeatedKeys : kExitOk;
}

}  // namespace xoltool
