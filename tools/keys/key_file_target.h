// The key file a key-file command works on: a file set's, found in the live
// image (attached) or, for compaction and restore with no server running, in
// config.dat; or any file named by --file.  While it is held, the
// repository's archives lock too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "btree/checker.h"
#include "platform/file_io.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

namespace xoltool {

// What the lock metrics show the key-file commands doing under the archives
// lock.
constexpr ModuleId kModuleCheck = 1061;    // archive_check
constexpr ModuleId kModuleBackup = 1064;   // xol_backup
constexpr ModuleId kModuleRestore = 1067;  // xol_restore

// "text: the system's reason" for the errno a failed call left (text alone
// when it left none).
std::string with_reason(const std::string& text, int error);

struct KeyFileTarget {
  AttachContext context;
  bool attached = false;
  int32_t rep = -1;
  std::string path;  // native
  bool archives_locked = false;
  // The new file of a compaction or restore until it is put in place; a
  // failure removes it.
  std::unique_ptr<xol::platform::FileRewrite> rewrite;

  // The repository's archives lock (nothing when not attached).
  void lock(ModuleId module = kModuleCheck);
  // Removes a new file not put in place, lets go of the lock and detaches.
  void release();
  [[noreturn]] void release_and_fail(const std::string& text);
};

// Finds the file set's key file that the standard options name, attached;
// with `server_optional`, in config.dat when no server runs.
void locate(const SplitArgs& args, bool server_optional, KeyFileTarget* target);

// Refuses to replace a key file another process has open, naming them.
void refuse_if_open(KeyFileTarget& target);

// Checks, under the key file's write lock when `writable` (completing an
// unfinished change first) or else its read lock, and returns the report,
// with the records when asked.
xol::btree::KeyFileReport checked(int fd, bool writable, std::vector<KeyRecord>* records);

}  // namespace xoltool
