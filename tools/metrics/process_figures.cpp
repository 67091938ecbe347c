/*
 * Collects the calling process's CPU time, start, memory and descriptor counts from getrusage,
 * /proc/self and getrlimit; a /proc file or limit that can't be read leaves its fields at their
 * defaults, and a getrusage failure ends the work at once.
 */
#include "tools/metrics/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/process_info.h"

namespace xoltool {

ProcessFigures process_figures() {
  ProcessFigures figures;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return figures;
  figures.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  figures.start_seconds =
      static_cast<double>(xol::platform::process_start_time(xol::platform::current_process_id()));
  // statm counts in pages, hence the page size as factor: 300 pages of 4096 bytes give 1228800.
  const long page = ::sysconf(_SC_PAGESIZE);
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    long long size = 0, resident = 0;
    if (std::fscanf(statm, "%lld %lld", &size, &resident) == 2) {
      figures.virtual_bytes = size * page;
      figures.resident_bytes = resident * page;
    }
    std::fclose(statm);
  }
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds))
      if (entry->d_name[0] != '.') ++figures.open_fds;
    ::closedir(fds);
    --figures.open_fds;  // the listing's own
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    figures.max_fds = static_cast<int64_t>(files.rlim_cur);
  // Set last, so the early return above leaves it at its default.
  figures.have = true;
  return figures;
}

}  // namespace xoltool
