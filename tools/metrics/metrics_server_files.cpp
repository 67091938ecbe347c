/*
 * Collects per-file-set figures for the metrics: size and fill of key files, and modification
 * times of backup copies. Both public functions pass a callback to for_each_file_set, which walks
 * the repositories of the attached image and numbers file sets from 0. A callback that returns
 * early leaves out that file set alone, and the walk goes on.
 */
#include "tools/metrics/metrics_server_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "btree/checker.h"
#include "tools/keys/key_backup.h"
#include "tools/keys/key_stat.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

// Calls `each(repository name, repository index, file set from 0)`.
void for_each_file_set(const AttachContext& context, int32_t only_rep,
                       const std::function<void(const std::string&, int32_t, int32_t)>& each) {
  for (int32_t r = 0; r < context.image->header.number_reps; ++r) {
    // A negative only_rep selects every repository.
    if (only_rep >= 0 && r != only_rep) continue;
    const RepositoryRecord record = read_record(context.repositories[r]);
    const std::string name = field_text(record.name, sizeof record.name);
    for (int32_t a = 0; a < record.number_arcs; ++a) each(name, r, a);
  }
}

}  // namespace

std::vector<KeyFileFigures> key_file_figures(const AttachContext& context, int32_t only_rep) {
  std::vector<KeyFileFigures> figures;
  for_each_file_set(context, only_rep, [&](const std::string& name, int32_t r, int32_t a) {
    const std::string path = native_path(key_file_path(read_file_set(context.repositories[r], a)));
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    xol::btree::KeyFileReport report;
    if (vyr_lockf_read(fd) == 0) {
      report = xol::btree::check_key_file(fd);
      vyr_unlockf(fd);
    }
    ::close(fd);
    if (!report.ok) return;
    // File sets are reported from 1, so index 0 appears as 1.
    figures.push_back({name, a + 1, report.file_size, key_file_fill(report)});
  });
  return figures;
}

std::vector<BackupFigures> backup_figures(const AttachContext& context, int32_t only_rep) {
  std::vector<BackupFigures> figures;
  for_each_file_set(context, only_rep, [&](const std::string& name, int32_t r, int32_t a) {
    struct stat st {};
    const std::string path = standard_backup_path(context.repositories[r], a);
    // stat follows symbolic links, so a link to a regular file counts as a backup, while a
    // directory does not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    figures.push_back(
        {name, a + 1,
         static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9});
  });
  return figures;
}

}  // namespace xoltool
