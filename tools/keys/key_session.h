// xolkey's hold of one file set's key file for its record commands: the
// utility attached, the key file open, the repository's archives lock and
// the file's own locks taken around each run of operations, and the running
// backup's copy followed while changes are made.
#pragma once

#include <string>

#include "tools/keys/key_backup.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

namespace xoltool {

struct KeySession {
  AttachContext context;
  int32_t rep = -1;
  std::string path;
  int fd = -1;
  bool opened_for_writing = false;
  BackupFollower follower;  // the running backup's copy, while one runs

  RepositoryView& view() { return context.repositories[rep]; }

  // Closes the key file and detaches.
  void close();
  [[noreturn]] void fail_with(const std::string& text);
  // The repository's archives lock, for the lock metrics as `module`.
  void lock(ModuleId module);
  void unlock() { xolsys_unlock_archives(rep); }

  // Takes the key file's read or write lock (the archives lock held).  A key
  // file replaced (a compaction or restore renamed a new one over it) or
  // removed while this process had it open is opened again by its name:
  // changes go into the file the name has now, never into one nobody will
  // read, and searches read it.  False when the lock cannot be had.
  bool lock_current_file(bool write);

  // Holds the archives lock and the key file's write lock for a run of
  // changes; false, with errno saying why, when the file lock cannot be had.
  bool begin_changes(ModuleId module);
  void end_changes();

  // Detaches and returns 0; with --stay first waits for SIGINT or SIGTERM,
  // attached, so that its lock counters stay visible to the monitor.
  int finish(bool stay);
};

// Attaches as the standard options say and opens the file set's key file,
// for writing when `write`; fails the tool when it cannot.
void open_session(KeySession* session, const SplitArgs& args, bool write);

}  // namespace xoltool
