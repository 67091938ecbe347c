// Loading, saving and freeing config.dat.
//
// config.dat is outside input, so the load trusts no count in it: a negative
// number_reps or number_arcs fails with the code of its record (-1074 for
// the repositories, -1075 for a file-set array), and no allocation is larger
// than the rest of the file could fill.  Otherwise the code is that of the
// first record that falls short, in the order of reading.  A failed load releases what it allocated
// and leaves the caller's repository array alone.  A version-42 record cut short fails with -1074
// like the later versions.  Text fields read from the file are cut to stay NUL-terminated.
#include "config/config_file.h"

#include <strings.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "common/status_codes.h"
#include "config/repositories.h"
#include "config/tune_file.h"
#include "platform/file_io.h"
#include "platform/path_length.h"
#include "vyr.h"
#include "xolsys.h"

// Texts are cut at their fixed fields on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace xol::config {
namespace {

static_assert(sizeof(ConfigHeader) == kConfigHeaderBytes);
static_assert(sizeof(RepositoryRecord) == kRepositoryBytes45);
static_assert(offsetof(RepositoryRecord, path) == 16);
static_assert(offsetof(RepositoryRecord, number_points) == 272);
static_assert(offsetof(RepositoryRecord, number_arcs) == 276);
static_assert(offsetof(RepositoryRecord, queue_size) == 280);
static_assert(offsetof(RepositoryRecord, size) == 284);
static_assert(offsetof(RepositoryRecord, threshold) == 288);
static_assert(offsetof(RepositoryRecord, timespan) == 292);
static_assert(offsetof(RepositoryRecord, arc_future) == 296);
static_assert(offsetof(RepositoryRecord, arc_past) == 300);
static_assert(offsetof(RepositoryRecord, backup_blocks) == 304);
static_assert(offsetof(RepositoryRecord, cache_size) == 308);
static_assert(offsetof(RepositoryRecord, aux_value) == 312);
static_assert(offsetof(RepositoryRecord, backup_fileset) == kRepositoryBytes42);
static_assert(offsetof(RepositoryRecord, backup_active) == 320);
static_assert(offsetof(RepositoryRecord, backup_path) == 324);
static_assert(offsetof(RepositoryRecord, free_filesets) == kRepositoryBytes43);
static_assert(sizeof(FileSetRecord) == kFileSetBytes);
static_assert(offsetof(FileSetRecord, path) == 4);
static_assert(offsetof(FileSetRecord, t1) == 260);
static_assert(offsetof(FileSetRecord, t2) == 268);
static_assert(offsetof(FileSetRecord, size) == 276);
static_assert(offsetof(FileSetRecord, threshold) == 280);
static_assert(offsetof(FileSetRecord, timespan) == 284);

constexpr const char* kConfigPath = "$TALX_REPOSITORY_DAT/config.dat";
constexpr StatusCode kWriteFailed = kUnableWriteConfigurationTuningFile;
constexpr StatusCode kBadHeader = kConfigurationFileHeaderShortUnknownVersion;
constexpr StatusCode kBadRepository = kConfigurationFileRepositoryRecordShortDamaged;
constexpr StatusCode kBadFileSets = kConfigurationFileFileSetArrayShort;

bool read_fully(int fd, void* buffer, std::int64_t count) {
  std::int64_t total = 0;
  while (total < count) {
    std::int64_t chunk = count - total > (1 << 30) ? (1 << 30) : count - total;
    int n = vyr_readf(fd, static_cast<char*>(buffer) + total, static_cast<int>(chunk));
    if (n <= 0) break;
    total += n;
  }
  return total == count;
}

bool write_fully(int fd, const void* buffer, std::int64_t count) {
  std::int64_t total = 0;
  while (total < count) {
    std::int64_t chunk = count - total > (1 << 30) ? (1 << 30) : count - total;
    int n = vyr_writef(fd, static_cast<const char*>(buffer) + total, static_cast<int>(chunk));
    if (n != chunk) return false;
    total += n;
  }
  return true;
}

void free_entries(RepositoryEntry* reps, std::int32_t count) {
  if (reps == nullptr) return;
  for (std::int32_t i = 0; i < count; ++i) std::free(reps[i].file_sets);
  std::free(reps);
}

int record_bytes(std::int32_t version) {
  if (version == 42) return kRepositoryBytes42;
  if (version == 45) return kRepositoryBytes45;
  return kRepositoryBytes43;
}

void terminate_texts(RepositoryRecord& record) {
  record.name[sizeof record.name - 1] = '\0';
  record.path[sizeof record.path - 1] = '\0';
  record.backup_path[sizeof record.backup_path - 1] = '\0';
}

// Reads the repositories after the header.  remaining: bytes the file holds
// after the header.  On success *out holds number_reps entries.
StatusCode read_repositories(int fd, const ConfigHeader& header, const TuneRecord& tune,
                             std::int64_t remaining, RepositoryEntry** out) {
  const int rec_bytes = record_bytes(header.version);
  if (header.number_reps < 0) return kBadRepository;
  // Reading meets a short record by the time it reaches repository
  // remaining / rec_bytes whatever the file-set arrays hold, so no more
  // entries than that can ever be filled: a count the file cannot hold costs
  // no allocation, and the failure is whichever record falls short first.
  // One spare entry for a KHORUS_AGGR that an upgrade may append.
  const std::int64_t room = remaining / rec_bytes;
  const std::int64_t entries = header.number_reps < room ? header.number_reps : room;
  auto* reps = static_cast<RepositoryEntry*>(
      std::calloc(static_cast<std::size_t>(entries) + 1, sizeof(RepositoryEntry)));
  if (reps == nullptr) return kBadRepository;
  for (std::int32_t i = 0; i < header.number_reps; ++i) {
    RepositoryRecord& record = reps[i].record;
    if (remaining < rec_bytes || !read_fully(fd, &record, rec_bytes)) {
      free_entries(reps, i);
      return kBadRepository;
    }
    remaining -= rec_bytes;
    if (header.version < kCurrentVersion) record.free_filesets = 0;
    if (header.version == 42) {
      record.backup_fileset = 0;
      record.backup_active = 0;
      record.path[sizeof record.path - 1] = '\0';
      // "<path>backup\", refused rather than cut when it does not fit.
      if (!platform::put_path(record.backup_path, std::string(record.path) + "backup\\")) {
        free_entries(reps, i + 1);
        return kWriteFailed;
      }
    }
    terminate_texts(record);
    if (record.free_filesets < 0 || record.free_filesets > tune.number_arcs.maximum)
      record.free_filesets = tune.free_filesets.value;

    const std::int32_t arcs = record.number_arcs;
    if (arcs < 0 || arcs > remaining / kFileSetBytes) {
      free_entries(reps, i);
      return kBadFileSets;
    }
    if (arcs > 0) {
      reps[i].file_sets = static_cast<FileSetRecord*>(
          std::calloc(static_cast<std::size_t>(arcs), sizeof(FileSetRecord)));
      std::int64_t bytes = std::int64_t{arcs} * kFileSetBytes;
      if (reps[i].file_sets == nullptr || !read_fully(fd, reps[i].file_sets, bytes)) {
        free_entries(reps, i + 1);
        return kBadFileSets;
      }
      remaining -= bytes;
      for (std::int32_t a = 0; a < arcs; ++a)
        reps[i].file_sets[a].path[sizeof reps[i].file_sets[a].path - 1] = '\0';
    }
  }
  *out = reps;
  return 0;
}

bool has_aggregate(const RepositoryEntry* reps, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i)
    if (strcasecmp(reps[i].record.name, "KHORUS_AGGR") == 0) return true;
  return false;
}

}  // namespace
}  // namespace xol::config

extern "C" {

StatusCode xol_load_config_data(TuneRecord* tune, ConfigData* config) {
  using namespace xol::config;
  if (tune == nullptr || config == nullptr) return kBadHeader;
  correct_free_filesets(*tune);
  const LocationInputs where = gather_location_inputs();

  int fd = vyr_openf(kConfigPath, 0, 0);
  // A path too long to hold is refused, not taken for a missing file: the
  // defaults could never be saved under it.
  if (fd < 0 && errno == ENAMETOOLONG) return kWriteFailed;
  if (fd < 0) {
    if (!build_default_config(*config, *tune, where))
      return errno == ENAMETOOLONG ? kWriteFailed : kBadFileSets;
    (void)xol_save_config_data(config);
    return 0;
  }
  ConfigHeader header;
  std::int64_t file_bytes = vyr_lseek64(fd, 0, 0, 2);
  if (vyr_lseek64(fd, 0, 0, 0) != 0 || !read_fully(fd, &header, kConfigHeaderBytes)) {
    vyr_closef(fd);
    return kBadHeader;
  }
  config->number_reps = header.number_reps;
  config->header_word = header.header_word;
  config->global_2 = header.global_2;
  config->global_3 = header.global_3;
  config->version = header.version;
  if (header.version < 42 || header.version > kCurrentVersion) {
    vyr_closef(fd);
    return kBadHeader;
  }
  RepositoryEntry* reps = nullptr;
  StatusCode status = read_repositories(fd, header, *tune, file_bytes - kConfigHeaderBytes, &reps);
  vyr_closef(fd);
  if (status != 0) return status;

  std::int32_t count = header.number_reps;
  if (header.version < 44 && !has_aggregate(reps, count)) {
    if (!build_repository(reps[count], RepositoryKind::kAggregate, *tune, where, true)) {
      free_entries(reps, count + 1);
      return errno == ENAMETOOLONG ? kWriteFailed : kBadFileSets;
    }
    ++count;
  }
  config->number_reps = count;
  config->version = kCurrentVersion;
  config->reps = reps;
  if (header.version < kCurrentVersion) (void)xol_save_config_data(config);
  return 0;
}

StatusCode xol_save_config_data(const ConfigData* config) {
  using namespace xol;
  using namespace xol::config;
  if (config == nullptr) return kWriteFailed;
  char native[kPathCapacity];
  if (!native_path(kConfigPath, native)) return kWriteFailed;
  platform::FileRewrite file(native);
  const int fd = file.fd();
  if (fd < 0) return kWriteFailed;

  ConfigHeader header{config->number_reps, config->header_word, config->global_2, config->global_3,
                      config->version};
  bool ok = write_fully(fd, &header, kConfigHeaderBytes);
  if (config->number_reps > 0 && config->reps == nullptr) ok = false;
  for (std::int32_t i = 0; ok && i < config->number_reps; ++i) {
    const RepositoryEntry& entry = config->reps[i];
    const std::int32_t arcs = entry.record.number_arcs;
    ok = write_fully(fd, &entry.record, kRepositoryBytes45) && arcs >= 0 &&
         (arcs == 0 || (entry.file_sets != nullptr &&
                        write_fully(fd, entry.file_sets, std::int64_t{arcs} * kFileSetBytes)));
  }
  return ok && file.commit() ? 0 : kWriteFailed;
}

void xol_free_config_data(ConfigData* config) {
  if (config == nullptr) return;
  if (config->reps != nullptr) {
    for (std::int32_t i = 0; i < config->number_reps; ++i) {
      RepositoryEntry& entry = config->reps[i];
      if (entry.file_sets != nullptr) {
        std::free(entry.file_sets);
        entry.record.number_arcs = 0;
        entry.file_sets = nullptr;
      }
    }
    std::free(config->reps);
    config->number_reps = 0;
    config->reps = nullptr;
  }
}

}  // extern "C"
