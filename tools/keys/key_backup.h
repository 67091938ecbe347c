// The backup of a key file while writers go on: the backup's side (the
// block-by-block copy) and the writers' side (mirroring their writes into
// the copy while it runs).
//
// A running backup is found through two places: the repository's record in
// the shared image (backup_active, backup_fileset, backup_blocks) says that
// a file set is being copied and how far, and the backup's lock file in the
// repository's backup folder, "fileset<N>-backup.lock", says where the copy
// is (its first line the backup's pid, the rest the copy's path).  The
// backup holds that file's flock while it runs, so a mark left by a killed
// backup is told from a live one: writers stop mirroring into it and clear
// it, and the next backup takes it over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "xolsys.h"

namespace xoltool {

// A backup copies the key file in blocks of this size; the image's
// backup_blocks counts the last block copied (from 0).
constexpr std::int64_t kBackupBlock = 65536;

// The lock file of the backups of a file set.
std::string backup_lock_path(const RepositoryView& view, int32_t file_set);
// Where a backup of the file set goes without a DEST: its backup folder's
// "fileset<N>-keys.dat".
std::string standard_backup_path(const RepositoryView& view, int32_t file_set);

// A writer's hold of the running backup's copy: while a backup of its file
// set runs, the library's copy hook mirrors every write into the copy.
class BackupFollower {
 public:
  ~BackupFollower() { stop(); }
  // Installs the hook while a live backup of this file set runs, removes it
  // when none does, and clears the mark of a backup that died.  Called with
  // the archives lock and the key file's write lock held: the backup changes
  // its state under them too, so no write falls between the two.
  void follow(RepositoryView* view, int32_t file_set);
  // Removes the hook.
  void stop();

 private:
  int copy_fd_ = -1;
  std::string copy_path_;
};

// One backup of a file set's key file, open as key_fd.
struct BackupRequest {
  RepositoryView* view = nullptr;
  int32_t rep = -1;
  int32_t file_set = -1;
  int key_fd = -1;
  bool writable = false;  // key_fd is open for writing
  std::string dest;       // empty: "fileset<N>-keys.dat" in the backup folder
  int pause_ms = 0;       // pause between blocks
  // Called under the key file's lock (the write lock when writable) before
  // the copy begins and again before its last blocks: completes a change a
  // killed writer committed, or (read access only) refuses when there is
  // one.  Returns "" or why the copy cannot be a point of the file's history.
  std::function<std::string(int key_fd, bool writable)> settle;
};

// Runs the backup; true with the closing line in *message, or false with
// the reason.  Nothing is ever left at DEST but a whole, synced copy.
bool backup_key_file(const BackupRequest& request, std::string* message);

// Whether a backup of that file set runs: its process holds the lock file
// (a mark in the image without it is what a killed backup left).
bool backup_running(const RepositoryView& view, int32_t file_set);

}  // namespace xoltool
