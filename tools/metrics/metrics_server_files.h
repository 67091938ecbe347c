// The files `xolmetrics serve` reports on beside the lock metrics: each file
// set's key file, its size and fill as the key-file checker finds them
// (tools/keys/key_stat.h), and the newest backup copy at the file set's
// standard place (tools/keys/key_backup.h).
#pragma once

#include <vector>

#include "tools/metrics/metrics_report.h"

namespace xoltool {

// Every file set of the image's repositories (with only_rep >= 0, that
// repository's); a key file that cannot be opened, locked or checked is
// left out.  Reads each file whole under its read lock.
std::vector<KeyFileFigures> key_file_figures(const AttachContext& context, int32_t only_rep);

// The file sets whose standard backup copy exists, with its time.
std::vector<BackupFigures> backup_figures(const AttachContext& context, int32_t only_rep);

}  // namespace xoltool
