// The commands on a key file as a whole, as functions that both programs
// call in their own process: `xolkey` dump, verify, stat, backup, restore
// and compact (tools/keys/key_file_commands.h reads their words) and
// `xolkeycheck` (its options).
//
// A check that finds keys stored more than once lists them and exits 3: the
// tree is sound, but the historian expects one record per key.  --file reads
// the file as it is, with a read lock and read access only: it completes no
// unfinished change and makes no journal.
//
// A file set's key file is read under the repository's archives lock and the
// file's write lock, so that a change a killed process left is completed
// first (and said so); with read access only it is read through its
// journal.  Compaction and restore replace the file, so they run only when
// no other process has it open; they find it in the live image, or in
// config.dat when no server runs.
#pragma once

#include <string>

#include "tools/keys/key_dump.h"
#include "tools/support/tool_support.h"

namespace xoltool {

struct KeyFileTask {
  enum class Kind { kCheck, kDump, kCompact, kRestore, kBackup, kStat };
  Kind kind = Kind::kCheck;
  std::string file;        // any key file, read in place (check, dump, stat)
  std::string source;      // restore: the copy; backup: DEST ("": the standard one)
  bool json = false;       // check and stat
  bool compacted = false;  // backup: the copy written compacted
  DumpRange range;         // dump
  int pause_ms = 0;        // backup: the pause between blocks
};

// Runs the task on the key file --file names or the standard options name
// (the options checked here); returns the exit code, or fails the tool.
int run_key_file_task(const SplitArgs& args, const KeyFileTask& task);

}  // namespace xoltool
