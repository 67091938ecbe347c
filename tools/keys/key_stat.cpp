/*
 * Prints the statistics of a key file as text or as one JSON document. print_key_stat derives the
 * unused and reclaimable bytes from the report and the caller's compacted size. Fill is worked out
 * per level by fill_of and for the whole file by key_file_fill, both as fractions that the text
 * form turns into percent.
 */
#include "tools/keys/key_stat.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

constexpr long long kNodeBytes = XOL_BTREE_NODE_SIZE;
constexpr long long kRootBytes = 4;  // the root reference at the start

double fill_of(const xol::btree::LevelFill& level) {
  return level.nodes == 0 ? 0.0
                          : static_cast<double>(level.keys) /
                                static_cast<double>(level.nodes * XOL_BTREE_MAX_KEYS);
}

}  // namespace

// Measures the records against every node slot in the file, reached by the tree or not. A file of
// 4 + 3 * kNodeBytes bytes has three slots; records enough for one and a half nodes give 0.5. The
// integer division drops a partial slot at the end, and a file without a whole slot gives 0.
double key_file_fill(const xol::btree::KeyFileReport& report) {
  const long long slots = (report.file_size - kRootBytes) / kNodeBytes;
  return slots <= 0 ? 0.0
                    : static_cast<double>(report.records) /
                          static_cast<double>(slots * XOL_BTREE_MAX_KEYS);
}

void print_key_stat(const std::string& path, const xol::btree::KeyFileReport& report,
                    long long compacted_bytes, const JournalState& journal, bool json) {
  const long long size = report.file_size;
  long long unused = size - kRootBytes - report.nodes * kNodeBytes;
  // An empty file would give 0 - 4 - 0 = -4, which is shown as 0.
  if (unused < 0) unused = 0;
  // A file of 1000 bytes that compacts to 600 has 400 to reclaim; one that would not shrink has 0,
  // never a negative number.
  const long long reclaimable = size > compacted_bytes ? size - compacted_bytes : 0;
  if (json) {
    // Starts as an array, so a report without levels prints [] and not null; the ordered type
    // keeps the keys in the order written here.
    nlohmann::ordered_json levels = nlohmann::json::array();
    for (std::size_t d = 0; d < report.fill.size(); ++d) {
      const auto& level = report.fill[d];
      levels.push_back({{"level", d + 1},
                        {"nodes", level.nodes},
                        {"keys", level.keys},
                        {"fill", fill_of(level)}});
    }
    nlohmann::ordered_json doc{{"path", path},
                               {"file_bytes", size},
                               {"levels", report.levels},
                               {"nodes", report.nodes},
                               {"records", report.records},
                               {"unused_bytes", unused},
                               {"reclaimable_bytes", reclaimable},
                               {"compacted_bytes", compacted_bytes},
                               {"file_fill", key_file_fill(report)},
                               {"repeated_keys", report.repeated_keys},
                               {"journal", journal.state}};
    // The key is present only when there is a reason, so readers of the JSON must not count on it.
    if (!journal.reason.empty()) doc["journal_reason"] = journal.reason;
    doc["level_list"] = levels;
    // The replace handler swaps invalid UTF-8 bytes, which a path may contain, for a replacement
    // character; the default handler would throw.
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return;
  }
  std::printf("key file:      %s\n", path.c_str());
  std::printf("file size:     %s\n", bytes_text(size).c_str());
  std::printf("records:       %lld\n", static_cast<long long>(report.records));
  std::printf("nodes:         %lld\n", static_cast<long long>(report.nodes));
  std::printf("levels:        %d\n", report.levels);
  for (std::size_t d = 0; d < report.fill.size(); ++d) {
    const auto& level = report.fill[d];
    std::printf("  level %zu:     %lld %s, %lld keys, %.1f%% full\n", d + 1,
                static_cast<long long>(level.nodes), level.nodes == 1 ? "node" : "nodes",
                static_cast<long long>(level.keys), 100.0 * fill_of(level));
  }
  std::printf("unused:        %s (nodes the tree no longer reaches)\n", bytes_text(unused).c_str());
  // The hint about compacting appears only from one whole node upwards. The temporary string
  // behind c_str() lives until the printf call is over, so the pointer must not be kept in a
  // variable.
  std::printf("reclaimable:   %s%s\n", bytes_text(reclaimable).c_str(),
              reclaimable >= kNodeBytes
                  ? (" (compact makes the file " + bytes_text(compacted_bytes) + ")").c_str()
                  : "");
  std::printf("file fill:     %.1f%% of the node slots\n", 100.0 * key_file_fill(report));
  if (report.repeated_keys > 0)
    std::printf("repeated keys: %lld (verify lists them)\n",
                static_cast<long long>(report.repeated_keys));
  std::printf("journal:       %s\n", journal_text(journal).c_str());
}

}  // namespace xoltool
