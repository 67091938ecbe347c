// Where the repositories of a configuration lie, and the default
// repositories KHORUS and KHORUS_AGGR with their folders.
//
// Stored paths keep the Windows texts to the byte ("%sarc%d\",
// "\\%s\TALXg%dHis\", "$TALX_REPOSITORY_PATH/"); the folders are checked and
// created through the native form of the path (logical name expanded,
// separators converted).  Group-share paths name a network share: their
// folders are made only below XOL_SHARE_ROOT, never at the file-system root.
#pragma once

#include <cstdint>

#include "xolsys.h"

namespace xol::config {

// Gathered at the start of every configuration load.
struct LocationInputs {
  bool shared_disk = false;   // TALXGetSharedDisk reported a root
  char data_root[1024] = {};  // TALX_HISTORIAN_DATA_ROOT, empty when unset
};

LocationInputs gather_location_inputs();

// The historian group's id from the registry store, -1 when there is none.
// Prints the registry errors on standard output.
std::int32_t lookup_group_id();

// Makes the folder of a stored path exist (with its parents).  Failures are
// ignored; group shares without XOL_SHARE_ROOT, and paths whose native form
// is longer than 255 characters, are left alone.
void ensure_folder(const char* stored_path);

enum class RepositoryKind { kMain, kAggregate };

// Builds a default repository into entry (record and file-set array, which
// the entry owns afterwards).  `added` selects the file-set count of a
// KHORUS_AGGR appended during an upgrade.  false when no memory is left, or
// with errno ENAMETOOLONG when a path would not fit its field.
bool build_repository(RepositoryEntry& entry, RepositoryKind kind, const TuneRecord& tune,
                      const LocationInputs& where, bool added);

// Builds the two-repository default configuration into config.
bool build_default_config(ConfigData& config, const TuneRecord& tune, const LocationInputs& where);

}  // namespace xol::config
