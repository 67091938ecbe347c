/*
 * Sends each key-file task to the function that does it, after settling which file it works on:
 * the one --file names, or a file set's found through the standard options.
 */
#include "tools/keys/key_file_tasks.h"

#include "tools/keys/key_backup_command.h"
#include "tools/keys/key_file_check.h"
#include "tools/keys/key_file_rewrite.h"
#include "tools/keys/key_file_target.h"

namespace xoltool {

int run_key_file_task(const SplitArgs& args, const KeyFileTask& task) {
  using Kind = KeyFileTask::Kind;
  KeyFileTarget target;
  if (!task.file.empty()) {
    if (task.kind != Kind::kCheck && task.kind != Kind::kDump && task.kind != Kind::kStat)
      usage_error("--file reads a key file; backup, compact and restore work on a file set's");
    if (args.standard.size() > 1) usage_error("--file takes no -a or -r: it names the file");
    // The target stays unattached here, so its lock() does nothing and its release() has no image
    // to leave.
    target.path = task.file;
    return check_or_dump(target, task);
  }
  // Just compaction and restore may fall back on config.dat; the other tasks need a running server
  // to attach to.
  locate(args, task.kind == Kind::kCompact || task.kind == Kind::kRestore, &target);
  switch (task.kind) {
    case Kind::kCompact:
      return compact_key_file(target);
    case Kind::kRestore:
      return restore_key_file(target, task.source);
    case Kind::kBackup:
      return task.compacted ? back_up_compacted(target, task.source)
                            : back_up_key_file(target, task.source, task.pause_ms);
    default:
      return check_or_dump(target, task);
  }
}

}  // namespace xoltool
