// Default repositories, their path pairs and folders, and the group id.
//
// Choices where the historian leaves the platform open:
// - Without COMPUTERNAME the group-share path cannot be formed; KHORUS then
//   takes the logical-name pair as it does without a group id.
// - Paths from an empty data root ("\arcs\") would land at the file-system
//   root; their folders are not created (the stored texts stay as they are).
// - Folders are made only for absolute native paths: a Windows text such as
//   "D:\Data\arcs\" is stored as given but names no folder here.
// - A free_filesets value near the 32-bit limit does not overflow the
//   file-set count.
#include "config/repositories.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/decimal.h"
#include "common/paths.h"
#include "config/repository_defaults.h"
#include "platform/directory.h"
#include "platform/fork_safe_mutex.h"
#include "platform/path_length.h"
#include "platform/registry.h"
#include "vyr.h"

// Texts are cut at their fixed fields on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace xol::config {
namespace {

constexpr std::int32_t kAggregateArcPast = 31536000;  // 365 days

// A stored path is refused when it does not fit its field: false, with errno
// ENAMETOOLONG (platform/path_length.h).
bool set_path(char (&field)[kPathCapacity], const std::string& head, const char* tail) {
  return platform::put_path(field, head + tail);
}

// The pair of a repository folder and its backup folder, "<head><tail>" and
// "<head><tail>backup<separator>"; false when either does not fit.
bool set_pair(RepositoryRecord& record, const std::string& head, const char* tail,
              const char* backup_tail) {
  return set_path(record.path, head, tail) && set_path(record.backup_path, head, backup_tail);
}

// The group share "\\<computer>\TALXg<id>His\" when this machine has one.
enum class Share { kNone, kSet, kTooLong };
Share group_share(RepositoryRecord& record) {
  std::int32_t group_id = lookup_group_id();
  if (group_id == -1) return Share::kNone;
  const char* computer = vyr_getenv("COMPUTERNAME");
  if (computer == nullptr || *computer == '\0') return Share::kNone;
  const std::string head =
      std::string("\\\\") + computer + "\\TALXg" + std::to_string(group_id) + "His\\";
  return set_pair(record, head, "", "backup\\") ? Share::kSet : Share::kTooLong;
}

// false when a path does not fit its field.
bool choose_paths(RepositoryRecord& record, RepositoryKind kind, const LocationInputs& where) {
  const bool have_root = where.data_root[0] != '\0';
  if (kind == RepositoryKind::kAggregate) {
    const bool set =
        have_root
            ? set_pair(record, where.data_root, "\\KHORUS_AGGR\\", "\\KHORUS_AGGR\\backup\\")
            : set_pair(record, "$TALX_REPOSITORY_PATH/", "KHORUS_AGGR/", "KHORUS_AGGR/backup/");
    if (!set) return false;
    ensure_folder(record.path);
    ensure_folder(record.backup_path);
    return true;
  }
  if (where.shared_disk) {
    if (!set_pair(record, where.data_root, "\\arcs\\", "\\arcs\\backup\\")) return false;
    if (have_root) {
      ensure_folder(record.path);
      ensure_folder(record.backup_path);
    }
    return true;
  }
  switch (group_share(record)) {
    case Share::kSet:
      ensure_folder(record.backup_path);  // the share itself is not ours to make
      return true;
    case Share::kTooLong:
      return false;
    case Share::kNone:
      break;
  }
  if (!set_pair(record, "$TALX_REPOSITORY_PATH/", "", "backup/")) return false;
  ensure_folder(record.path);
  ensure_folder(record.backup_path);
  return true;
}

bool rootless(const char* stored_path) { return stored_path[0] == '\\' && stored_path[1] != '\\'; }

// Whether the share "\\host\share\" that a share path starts with is there
// under XOL_SHARE_ROOT.  Its folders are made only then: a share that is not
// mounted is never made on the local disk in its place, and the message log
// says so (once per share and process).
bool share_is_mounted(const char* stored_path) {
  const char* host_end = std::strchr(stored_path + 2, '\\');
  const char* share_end = host_end != nullptr ? std::strchr(host_end + 1, '\\') : nullptr;
  if (share_end == nullptr) return false;
  const std::string share(stored_path, static_cast<std::size_t>(share_end - stored_path + 1));
  char native[kPathCapacity];
  if (!native_path(share.c_str(), native)) return false;
  if (platform::is_directory(native)) return true;
  static std::set<std::string> reported;
  static platform::ForkSafeMutex guard;
  std::lock_guard<platform::ForkSafeMutex> lock(guard);
  if (reported.insert(share).second) {
    const std::string text = "the group share " + share + " is not mounted at " +
                             std::string(native) + ": its folders are not made";
    xol_print_message("repositories", 0, text.c_str());
  }
  return false;
}

}  // namespace

LocationInputs gather_location_inputs() {
  LocationInputs where;
  char root[1024];
  char buffer[1024];
  std::int32_t status = 0;
  where.shared_disk = TALXGetSharedDisk(root, &status, buffer, 0) == 0 && status == 0;
  copy_text(where.data_root, sizeof where.data_root, vyr_getenv("TALX_HISTORIAN_DATA_ROOT"));
  return where;
}

std::int32_t lookup_group_id() {
  char group_name[128];
  char version[32];
  const char* group = vyr_getenv("QUORIM_GROUP_NAME");
  if (group == nullptr) return -1;
  copy_text(group_name, sizeof group_name, group);
  const char* product = vyr_getenv("TALAXIS_VERSION");
  if (product == nullptr) return -1;
  copy_text(version, sizeof version, product);

  char key_name[256];
  std::snprintf(key_name, sizeof key_name, "Software\\Corvane\\Talaxis\\%s\\%s", version,
                group_name);
  platform::RegistryKey* key = nullptr;
  long status = platform::registry_open_key(key_name, &key);
  if (status != platform::kRegistrySuccess) {
    std::printf("Error opening base key: %s.\n", key_name);
    std::printf("Error code = %ld.\n", status);
    return -1;
  }
  char data[255];
  std::uint32_t size = sizeof data;
  status = platform::registry_query_value(key, "GroupID", data, &size);
  if (status != platform::kRegistrySuccess) {
    std::printf("Error in ReqQueryValueEx, error code=%ld\n", status);
    platform::registry_close_key(key);
    return -1;
  }
  data[sizeof data - 1] = '\0';
  bool found = false;
  std::int32_t id = parse_decimal(data, &found);
  platform::registry_close_key(key);
  return found ? id : -1;
}

void ensure_folder(const char* stored_path) {
  if (stored_path == nullptr || stored_path[0] == '\0' || rootless(stored_path)) return;
  const bool share = stored_path[0] == '\\' && stored_path[1] == '\\';
  const char* share_root = vyr_getenv("XOL_SHARE_ROOT");
  if (share && (share_root == nullptr || share_root[0] == '\0')) return;
  char native[kPathCapacity];
  if (!native_path(stored_path, native)) return;  // too long: refused, never cut
  // "//host/..." would be a folder at the root; so would a converted share
  // whose mount root is "/" itself.
  // A relative result ("D:/Data/arcs/" from a Windows data root) would land
  // wherever the process happens to run; only absolute folders are made.
  if (native[0] != '/' || native[1] == '/') return;
  if (share && !share_is_mounted(stored_path)) return;
  if (!platform::is_directory(native)) (void)platform::create_directories(native);
}

bool build_repository(RepositoryEntry& entry, RepositoryKind kind, const TuneRecord& tune,
                      const LocationInputs& where, bool added) {
  std::memset(&entry, 0, sizeof entry);
  RepositoryRecord& record = entry.record;
  const bool aggregate = kind == RepositoryKind::kAggregate;
  copy_text(record.name, sizeof record.name, aggregate ? "KHORUS_AGGR" : "KHORUS");
  record.backup_fileset = 0;
  record.backup_active = 0;
  record.free_filesets = tune.free_filesets.value;
  if (!choose_paths(record, kind, where)) return false;

  std::int64_t arcs = 3;
  if (record.free_filesets > 0) arcs = std::int64_t{record.free_filesets} + (added ? 0 : 1);
  if (arcs > INT32_MAX) arcs = INT32_MAX;
  record.number_arcs = static_cast<std::int32_t>(arcs);
  entry.file_sets = static_cast<FileSetRecord*>(
      std::calloc(static_cast<std::size_t>(arcs), sizeof(FileSetRecord)));
  if (entry.file_sets == nullptr) {
    record.number_arcs = 0;
    return false;
  }
  const char* folder_format = aggregate ? "arc%03d\\" : "arc%d\\";
  for (std::int32_t i = 0; i < record.number_arcs; ++i) {
    FileSetRecord& file_set = entry.file_sets[i];
    file_set.size = -1;
    file_set.threshold = 0.0f;
    file_set.timespan = 0;
    char folder[16];
    std::snprintf(folder, sizeof folder, folder_format, i + 1);
    if (!set_path(file_set.path, record.path, folder)) {
      std::free(entry.file_sets);
      entry.file_sets = nullptr;
      record.number_arcs = 0;
      return false;
    }
    ensure_folder(file_set.path);
  }

  take_tuning_values(record, tune);
  if (aggregate) record.arc_past = kAggregateArcPast;
  return true;
}

bool build_default_config(ConfigData& config, const TuneRecord& tune, const LocationInputs& where) {
  auto* reps = static_cast<RepositoryEntry*>(std::calloc(2, sizeof(RepositoryEntry)));
  if (reps == nullptr) return false;
  bool ok = build_repository(reps[0], RepositoryKind::kMain, tune, where, false) &&
            build_repository(reps[1], RepositoryKind::kAggregate, tune, where, false);
  if (!ok) {
    std::free(reps[0].file_sets);
    std::free(reps[1].file_sets);
    std::free(reps);
    return false;
  }
  config.number_reps = 2;
  config.header_word = 0;
  config.global_2 = tune.global_2.value;
  config.global_3 = tune.global_3.value;
  config.version = 45;
  config.reps = reps;
  return true;
}

}  // namespace xol::config
