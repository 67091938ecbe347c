// The backup of a key file while writers go on: the backup's side (the
// block-by-block copy) and the writers' side (mirroring their writes into
// the copy while it runs).
#pragma once

#include <cstdint>
#include <string>

#include "xolsys.h"

namespace xoltool {

// Where the running backup of a file set writes its copy.
std::string backup_copy_path(const RepositoryView& view, int32_t file_set);

// A writer's hold of the running backup's copy: while a backup of its file
// set runs, the library's copy hook mirrors every write into the copy.
class BackupFollower {
 public:
  // Installs the hook while a backup of this file set runs, and removes it
  // when none does (view null or may_run false: removes it).  Called with the
  // key file's write lock held: the backup changes its state under a lock of
  // the key file too, so no write falls between the two.
  void follow(RepositoryView* view, int32_t file_set, bool may_run);

 private:
  int copy_fd_ = -1;
};

// One backup of a file set's key file, open as key_fd.
struct BackupRequest {
  RepositoryView* view = nullptr;
  int32_t rep = -1;
  int32_t file_set = -1;
  int key_fd = -1;
  std::string dest;  // empty: the backup folder's standard name
  int pause_ms = 0;  // pause between blocks
};

// Runs the backup; true with the closing line in *message, or false with
// the reason.
bool backup_key_file(const BackupRequest& request, std::string* message);

}  // namespace xoltool
