// xolkeycheck: checks the key file of one file set with the library's
// key-file checker, lists its records, rebuilds it compactly or puts a copy
// back: the key-file commands of tools/keys/key_file_tasks.h, which xolkey's
// verify, dump, stat, backup, compact and restore run too.
//
//   xolkeycheck -a N [-r R] [--json]          check; "ok: ..." or the first problem
//   xolkeycheck -a N [-r R] --dump [--iso] [--id ID] [--from TIME] [--to TIME]
//                                             the records in key order, as CSV
//   xolkeycheck -a N [-r R] --compact         rebuild with full nodes
//   xolkeycheck -a N [-r R] --restore SOURCE  replace with a checked copy
//   xolkeycheck -a N [-r R] --backup DEST [--pause-ms=N]
//                                             copy it while writers go on
//   xolkeycheck -a N [-r R] --backup DEST --compact
//                                             a copy written compacted
//   xolkeycheck -a N [-r R] --stat [--json]   levels, nodes, fill, sizes, journal
//   xolkeycheck --file PATH [--dump|--stat]   any key file, a backup copy too
//
// The commands themselves are described in tools/keys/key_file_tasks.h.
// The checker and the tree builder are internal to the library, so this
// program links the library's objects statically.
#include <string>

#include "tools/keys/key_dump.h"
#include "tools/keys/key_file_tasks.h"
#include "tools/support/tool_support.h"

using namespace xoltool;

int main(int argc, char** argv) {
  init(argc, argv, "xolkeycheck", "xolkeycheck.txt");
  SplitArgs args = split_args(argc, argv);
  using Kind = KeyFileTask::Kind;
  KeyFileTask task;
  int32_t pause_ms = 0;
  for (std::size_t i = 0; i < args.words.size(); ++i) {
    const std::string& word = args.words[i];
    if (word == "--dump") {
      task.kind = Kind::kDump;
    } else if (word == "--iso") {
      use_iso_times(true);
    } else if (word == "--json") {
      task.json = true;
    } else if (word == "--stat") {
      task.kind = Kind::kStat;
    } else if (word == "--compact") {
      task.compacted = true;
    } else if (word == "--progress") {
      force_progress();
    } else if ((word == "--id" || word == "--from" || word == "--to") &&
               i + 1 < args.words.size()) {
      std::string error;
      if (!set_dump_bound(word, args.words[++i], &task.range, &error)) usage_error(error);
    } else if (word == "--restore" && i + 1 < args.words.size()) {
      task.kind = Kind::kRestore;
      task.source = args.words[++i];
    } else if (word == "--file" && i + 1 < args.words.size()) {
      task.file = args.words[++i];
    } else if (word == "--backup" && i + 1 < args.words.size()) {
      task.kind = Kind::kBackup;
      task.source = args.words[++i];  // empty: the backup folder's standard name
    } else if (word.rfind("--pause-ms=", 0) == 0 && parse_int32(word.substr(11), &pause_ms) &&
               pause_ms >= 0 && pause_ms <= 60000) {
      task.pause_ms = pause_ms;  // the backup's pause between blocks
    } else {
      usage_error("unexpected argument '" + word + "'");
    }
  }
  // --compact alone rebuilds the file; with --backup it writes the copy so.
  if (task.compacted && task.kind == Kind::kCheck) task.kind = Kind::kCompact;
  if (task.compacted && task.kind != Kind::kCompact && task.kind != Kind::kBackup)
    usage_error("--compact goes alone or with --backup");
  if (task.json && task.kind != Kind::kStat && task.kind != Kind::kCheck)
    usage_error("--json belongs to the check and stat");
  if (task.pause_ms > 0 && (task.kind != Kind::kBackup || task.compacted))
    usage_error("--pause-ms belongs to backup, and not with --compact");
  if (!task.range.everything() && task.kind != Kind::kDump)
    usage_error("--id, --from and --to belong to dump");
  return run_key_file_task(args, task);
}
