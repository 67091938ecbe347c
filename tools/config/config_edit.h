// Changes to a loaded configuration (ConfigData) as xolconfig makes them:
// repositories added, renamed and removed, file sets added, fields set by
// name.  Every change is checked before it is made and leaves the
// configuration as it was when it is refused; the caller saves the result
// with the library's own save (xol_save_config_data).
#pragma once

#include <string>
#include <vector>

#include "xolsys.h"

namespace xoltool {

// Serialises the edits of one config.dat: an flock of the lock file beside
// it ("config.dat.lock"), held from the read of the file through its save, so
// two edits at once both land, the second waiting for the first.  The lock
// file takes config.dat's group and mode, so every account that may edit
// the file may take the lock.
class ConfigEditLock {
 public:
  // Waits for the lock of the config.dat at `config_path`; held() false with
  // the reason in error() when the lock file cannot be opened.
  explicit ConfigEditLock(const std::string& config_path);
  ~ConfigEditLock();
  ConfigEditLock(const ConfigEditLock&) = delete;
  ConfigEditLock& operator=(const ConfigEditLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// A refused change says why in `error`.
struct ConfigEdit {
  ConfigData& config;
  const TuneRecord& tune;
  std::string error;

  // The repository of that name (exact), or -1 with the error set.
  int find(const std::string& name);

  // A repository with the library's defaults from the tuning values and
  // `file_sets` file sets "<path>arc<i>/"; the path defaults to
  // "$TALX_REPOSITORY_PATH/<name>/", the backup folder to "<path>backup/".
  bool add_repository(const std::string& name, const std::string& path,
                      const std::string& backup_path, int file_sets);
  bool rename_repository(const std::string& from, const std::string& to);
  bool remove_repository(const std::string& name);
  // A new file set at the end, "<repository path>arc<n>/" by default.
  bool add_file_set(const std::string& repository, const std::string& path);
  // FIELD=VALUE for a repository (file_set 0) or one of its file sets (from 1).
  bool set_field(const std::string& repository, int file_set, const std::string& assignment);

  // The field names set_field takes, for the help and the errors.
  static std::string repository_fields();
  static std::string file_set_fields();

 private:
  bool check_name(const std::string& name, int except);
  bool check_path(const std::string& what, std::string* path);
};

// An empty configuration (no repository) as a fresh config.dat holds it.
ConfigData empty_config(const TuneRecord& tune);

}  // namespace xoltool
