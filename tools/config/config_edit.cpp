/*
 * Edits the repository array of a loaded ConfigData in place. Names pass check_name, paths
 * check_path, and a repository's numbers the limits of the tuning record; a refusal leaves its
 * reason in the shared error text and travels up as false or -1. The arrays grow by realloc and
 * are released by free, so code that builds or releases a ConfigData must use the same allocator,
 * and a pointer to an entry is stale after an add. ConfigEditLock is not taken by the edits
 * themselves: the caller holds it around reading, editing and saving.
 */
#include "tools/config/config_edit.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/repository_defaults.h"
#include "platform/file_io.h"
#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

// The sizes count the terminator, so the longest text is one character shorter than the field.
constexpr std::size_t kNameField = sizeof(RepositoryRecord{}.name);
constexpr std::size_t kPathField = sizeof(RepositoryRecord{}.path);

// Bounded by the field size, so a field filled to its last byte without a terminator is still read
// within its limits.
std::string text_of(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// Clearing the whole field first leaves no remains of a longer old text behind the new one and
// guarantees the terminator. Text that is too long is cut without notice, so callers check the
// length beforehand.
void store(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  text.copy(field, std::min(text.size(), size - 1));
}

// A repository field set by name: its place and the tuning limits it keeps to.
struct IntField {
  const char* name;
  // Pointers to members let a single loop in set_field find the limits and write the value for
  // every row of the table.
  int32_t RepositoryRecord::*member;
  const TuneTriple TuneRecord::*limits;  // nullptr: any value 0 or more
};

// number_arcs is not in the table: it counts the entries of file_sets and may change only together
// with that array.
const IntField kRepositoryInts[] = {
    {"number_points", &RepositoryRecord::number_points, &TuneRecord::number_points},
    {"queue_size", &RepositoryRecord::queue_size, &TuneRecord::queue_size},
    {"size", &RepositoryRecord::size, &TuneRecord::size},
    {"timespan", &RepositoryRecord::timespan, &TuneRecord::timespan},
    {"arc_future", &RepositoryRecord::arc_future, &TuneRecord::arc_future},
    {"arc_past", &RepositoryRecord::arc_past, &TuneRecord::arc_past},
    {"cache_size", &RepositoryRecord::cache_size, &TuneRecord::cache_size},
    {"free_filesets", &RepositoryRecord::free_filesets, &TuneRecord::free_filesets},
};

bool parse_float(const std::string& text, float* value) {
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // The empty text needs its own test, because strtof stops at its start, which is also its end,
  // and would pass it as 0. Trailing characters ("1.5x"), nan, inf and overflow ("1e99") are
  // refused, and *value then keeps its old content.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// The largest value a field may take: a maximum below its minimum is one
// that did not fit the 32-bit word (size's 0xFFFE7000): none then.
int32_t upper(const TuneTriple& limits) {
  // Read as int32_t, 0xFFFE7000 is -102400, which lies below a minimum of 0 or more, so INT32_MAX
  // becomes the limit.
  return limits.maximum < limits.minimum ? INT32_MAX : limits.maximum;
}

}  // namespace

// The value-initialised rest stands for no repositories; the realloc in add_repository then makes
// the first allocation.
ConfigData empty_config(const TuneRecord& tune) {
  ConfigData config{};
  config.global_2 = tune.global_2.value;
  config.global_3 = tune.global_3.value;
  config.version = 45;
  return config;
}

int ConfigEdit::find(const std::string& name) {
  // The comparison respects case, unlike the one in check_name: with KHORUS present, "khorus" is
  // not found here and cannot be added either.
  for (int32_t r = 0; r < config.number_reps; ++r)
    if (text_of(config.reps[r].record.name, kNameField) == name) return r;
  error = "no repository '" + name + "'";
  return -1;
}

// 1 to 15 printable characters without blanks, unique without regard to
// case (the library tells KHORUS_AGGR from others that way).
bool ConfigEdit::check_name(const std::string& name, int except) {
  if (name.empty() || name.size() >= kNameField) {
    error = "a repository name has 1 to " + std::to_string(kNameField - 1) + " characters";
    return false;
  }
  // The unsigned type matters: std::isgraph is undefined for the negative values a plain char can
  // have.
  for (unsigned char c : name) {
    if (!std::isgraph(c)) {
      error = "a repository name holds letters, digits and punctuation only";
      return false;
    }
  }
  for (int32_t r = 0; r < config.number_reps; ++r) {
    // A rename passes its own index, so a name may change in case only; add_repository passes -1,
    // which matches no entry.
    if (r == except) continue;
    const std::string other = text_of(config.reps[r].record.name, kNameField);
    if (strcasecmp(other.c_str(), name.c_str()) == 0) {
      error = "a repository named '" + other + "' exists";
      return false;
    }
  }
  return true;
}

// Paths end with a separator (one is added), fit their field, hold no
// control character and are absolute once their logical name is expanded.
bool ConfigEdit::check_path(const std::string& what, std::string* path) {
  std::string& p = *path;
  // Runs before the length test, so the added separator is counted too.
  if (!p.empty() && p.back() != '/' && p.back() != '\\') p += '/';
  for (unsigned char c : p) {
    if (std::iscntrl(c)) {
      error = what + " holds a control character";
      return false;
    }
  }
  // An empty path stays empty and a lone "/" has one character, so both are refused. The upper
  // bound leaves room for the separator and the terminator, hence the 2 subtracted in the message.
  if (p.size() < 2 || p.size() >= kPathField) {
    error = what + " has 1 to " + std::to_string(kPathField - 2) + " characters";
    return false;
  }
  // The native form serves the checks only. The caller stores the path as written, logical name
  // included, so its meaning still follows the environment later.
  const std::string native = native_path(p);
  if (native.empty() || native[0] != '/') {
    error = what + " '" + p + "' is not absolute (nor a logical name that is)";
    return false;
  }
  // The separator added above makes this catch a final ".." as well: "/data/.." has become
  // "/data/../". A name such as "a..b" passes.
  if (native.find("/../") != std::string::npos) {
    error = what + " '" + p + "' climbs with ..";
    return false;
  }
  return true;
}

bool ConfigEdit::add_repository(const std::string& name, const std::string& path_given,
                                const std::string& backup_given, int file_sets) {
  if (!check_name(name, -1)) return false;
  std::string path = path_given.empty() ? "$TALX_REPOSITORY_PATH/" + name + "/" : path_given;
  if (!check_path("the path", &path)) return false;
  // path went through check_path and ends in a separator, so "backup/" can be appended directly.
  std::string backup = backup_given.empty() ? path + "backup/" : backup_given;
  if (!check_path("the backup path", &backup)) return false;
  if (file_sets < 1 || file_sets > tune.number_arcs.maximum) {
    error = "a repository has 1 to " + std::to_string(tune.number_arcs.maximum) + " file sets";
    return false;
  }
  // The highest number gives the longest folder name, so testing it covers the others: with 12
  // sets, "arc12/" is the longest. Without this test store() would cut the paths.
  if ((path + "arc" + std::to_string(file_sets) + "/").size() >= kPathField) {
    error = "the path leaves no room for the file-set folders";
    return false;
  }
  auto* reps = static_cast<RepositoryEntry*>(std::realloc(
      config.reps, sizeof(RepositoryEntry) * static_cast<std::size_t>(config.number_reps + 1)));
  auto* sets = static_cast<FileSetRecord*>(
      std::calloc(static_cast<std::size_t>(file_sets), sizeof(FileSetRecord)));
  if (reps == nullptr || sets == nullptr) {
    std::free(sets);
    // A successful realloc may have moved the array and released the old one, so its result must
    // be kept even when calloc failed. The extra slot stays unused because number_reps has not
    // grown.
    if (reps != nullptr) config.reps = reps;
    error = "out of memory";
    return false;
  }
  config.reps = reps;
  RepositoryEntry& entry = reps[config.number_reps++];
  entry = RepositoryEntry{};
  RepositoryRecord& r = entry.record;
  store(r.name, sizeof r.name, name);
  store(r.path, sizeof r.path, path);
  store(r.backup_path, sizeof r.backup_path, backup);
  xol::config::take_tuning_values(r, tune);
  r.free_filesets = tune.free_filesets.value;
  r.number_arcs = file_sets;
  // From here the configuration owns the array; remove_repository releases it.
  entry.file_sets = sets;
  for (int i = 0; i < file_sets; ++i) {
    sets[i].size = -1;
    store(sets[i].path, sizeof sets[i].path, path + "arc" + std::to_string(i + 1) + "/");
  }
  return true;
}

bool ConfigEdit::rename_repository(const std::string& from, const std::string& to) {
  const int r = find(from);
  if (r < 0 || !check_name(to, r)) return false;
  // Only the name changes. The stored paths stay, so a repository created with the default folder
  // keeps the one named after its old name.
  store(config.reps[r].record.name, kNameField, to);
  return true;
}

bool ConfigEdit::remove_repository(const std::string& name) {
  const int r = find(name);
  if (r < 0) return false;
  if (config.number_reps == 1) {
    error = "the last repository stays: a server needs one";
    return false;
  }
  // Must come before the shift, which overwrites this entry and with it the pointer.
  std::free(config.reps[r].file_sets);
  // Entries move down with their file_sets pointers, so later repositories lose one from their
  // index. The slot past the new count still holds a copy of the last pointer and must not be
  // freed.
  for (int32_t i = r; i + 1 < config.number_reps; ++i) config.reps[i] = config.reps[i + 1];
  --config.number_reps;
  return true;
}

bool ConfigEdit::add_file_set(const std::string& repository, const std::string& path_given) {
  const int r = find(repository);
  if (r < 0) return false;
  RepositoryEntry& entry = config.reps[r];
  const int32_t n = entry.record.number_arcs;
  if (n >= tune.number_arcs.maximum) {
    error = "the repository has the most file sets the tuning allows (" +
            std::to_string(tune.number_arcs.maximum) + ")";
    return false;
  }
  std::string path = path_given.empty() ? text_of(entry.record.path, kPathField) + "arc" +
                                              std::to_string(n + 1) + "/"
                                        : path_given;
  if (!check_path("the file set's path", &path)) return false;
  for (int32_t i = 0; i < n; ++i) {
    // Comparing native forms finds the same folder behind different spellings, such as a logical
    // name and its expansion. Only the file sets of this repository are compared.
    if (native_path(text_of(entry.file_sets[i].path, kPathField)) == native_path(path)) {
      error = "file set " + std::to_string(i + 1) + " has that folder";
      return false;
    }
  }
  auto* sets = static_cast<FileSetRecord*>(
      std::realloc(entry.file_sets, sizeof(FileSetRecord) * static_cast<std::size_t>(n + 1)));
  // After a failed realloc the old array is still valid and still belongs to the entry, so the
  // refusal changes nothing.
  if (sets == nullptr) {
    error = "out of memory";
    return false;
  }
  entry.file_sets = sets;
  sets[n] = FileSetRecord{};
  sets[n].size = -1;
  store(sets[n].path, sizeof sets[n].path, path);
  entry.record.number_arcs = n + 1;
  return true;
}

bool ConfigEdit::set_field(const std::string& repository, int file_set,
                           const std::string& assignment) {
  const int r = find(repository);
  if (r < 0) return false;
  const std::size_t eq = assignment.find('=');
  // Splitting at the first '=' lets the value contain more of them: "path=/a=b/" gives "/a=b/". An
  // empty value passes here and is left to the field's own check.
  if (eq == std::string::npos || eq == 0) {
    error = "'" + assignment + "' is not FIELD=VALUE";
    return false;
  }
  const std::string field = assignment.substr(0, eq);
  std::string value = assignment.substr(eq + 1);
  RepositoryEntry& entry = config.reps[r];
  // File sets count from 1 for the caller and from 0 in the array, so 3 means file_sets[2]. Zero
  // falls through to the repository's own fields.
  if (file_set > 0) {
    if (file_set > entry.record.number_arcs) {
      error = "the repository has " + std::to_string(entry.record.number_arcs) + " file sets";
      return false;
    }
    FileSetRecord& fs = entry.file_sets[file_set - 1];
    int32_t number = 0;
    if (field == "path") {
      if (!check_path("the file set's path", &value)) return false;
      store(fs.path, sizeof fs.path, value);
    } else if (field == "status" || field == "size" || field == "timespan") {
      // size and timespan accept -1 but nothing lower; status accepts the whole 32-bit range.
      if (!parse_int32(value, &number) || (field != "status" && number < -1)) {
        error = field + " takes a 32-bit number";
        return false;
      }
      (field == "status" ? fs.status : field == "size" ? fs.size : fs.timespan) = number;
    } else if (field == "threshold") {
      if (!parse_float(value, &fs.threshold)) {
        error = "threshold takes a number";
        return false;
      }
    } else if (field == "t1" || field == "t2") {
      if (!parse_time(value, field == "t1" ? &fs.t1 : &fs.t2, false)) {
        error = field + " is " + kTimeForms;
        return false;
      }
    } else {
      error = "a file set has no field '" + field + "' (" + file_set_fields() + ")";
      return false;
    }
    return true;
  }
  RepositoryRecord& rec = entry.record;
  if (field == "name") return rename_repository(repository, value);
  if (field == "path" || field == "backup_path") {
    // check_path may append a separator to value, so the store must come after it.
    if (!check_path(field == "path" ? "the path" : "the backup path", &value)) return false;
    store(field == "path" ? rec.path : rec.backup_path, kPathField, value);
    return true;
  }
  if (field == "threshold") {
    if (!parse_float(value, &rec.threshold) || rec.threshold < tune.threshold.minimum ||
        rec.threshold > tune.threshold.maximum) {
      error = "threshold takes a number from " + std::to_string(tune.threshold.minimum) + " to " +
              std::to_string(tune.threshold.maximum);
      return false;
    }
    return true;
  }
  for (const IntField& f : kRepositoryInts) {
    if (field != f.name) continue;
    int32_t number = 0;
    const TuneTriple& limits = tune.*f.limits;
    if (!parse_int32(value, &number) || number < limits.minimum || number > upper(limits)) {
      error = field + " takes a number from " + std::to_string(limits.minimum) + " to " +
              std::to_string(upper(limits)) + " (tune.dat)";
      return false;
    }
    rec.*f.member = number;
    return true;
  }
  error = "a repository has no field '" + field + "' (" + repository_fields() + ")";
  return false;
}

std::string ConfigEdit::repository_fields() {
  std::string names = "name, path, backup_path, threshold";
  // Built from the table, so a new row shows up in the help and the errors by itself; the four
  // names above are handled separately in set_field and must be kept in step by hand.
  for (const IntField& f : kRepositoryInts) names += std::string(", ") + f.name;
  return names;
}

std::string ConfigEdit::file_set_fields() {
  return "path, status, size, threshold, timespan, t1, t2";
}

ConfigEditLock::ConfigEditLock(const std::string& config_path) {
  const std::string path = config_path + ".lock";
  // An flock needs only read access: every account that may read the lock
  // file may take it, as every account that may edit config.dat must.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd_ >= 0) {
    const int config = ::open(config_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (config >= 0) {
      xol::platform::take_access_of(config, fd_);
      ::close(config);
    }
  } else if (errno == EEXIST) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd_ >= 0 && xol::platform::flock_retry(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) error_ = "cannot lock " + path + " for the edit: " + std::strerror(errno);
}

ConfigEditLock::~ConfigEditLock() {
  // Closing the descriptor releases the lock. The file itself stays: if it were removed, a waiting
  // process could lock the deleted file while another locked a new one, and both would edit at
  // once.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace xoltool
