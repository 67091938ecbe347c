// The printed form of a configuration, as the historian's tools show it.
#include <cstdint>
#include <cstdio>

#include "vyr.h"
#include "xolsys.h"

namespace {

void print_time(const char* label, const Timestamp& time) {
  // The date conversion takes the seconds by address; a local copy keeps the caller's const record
  // out of that call.
  std::int32_t seconds = time.seconds;
  std::printf("         %s         %s   %d.%6d\n", label, vyr_date_to_str(&seconds), time.seconds,
              time.microseconds);
}

void print_file_set(const FileSetRecord& file_set) {
  // The precision stops the read at the end of the field, so a path that fills it without a NUL is
  // still printed within bounds.
  std::printf("      File Path:  %.*s\n", static_cast<int>(sizeof file_set.path), file_set.path);
  std::printf("         Status:     %d\n", file_set.status);
  print_time("T1:", file_set.t1);
  print_time("T2:", file_set.t2);
  std::printf("         Size:       %d\n", file_set.size);
  std::printf("         Threshold:  %f\n", static_cast<double>(file_set.threshold));
  std::printf("         Timespan:   %d\n", file_set.timespan);
  std::printf("\n");
}

// Prints the record first, then its file sets in array order; the headings appear even when there
// are no file sets.
void print_repository(const RepositoryEntry& entry) {
  const RepositoryRecord& r = entry.record;
  std::printf("HISTORY SET:\n");
  std::printf("\n");
  std::printf("   Name:            %.*s\n", static_cast<int>(sizeof r.name), r.name);
  std::printf("   File Path:       %.*s\n", static_cast<int>(sizeof r.path), r.path);
  std::printf("   Queue Size:      %d\n", r.queue_size);
  std::printf("   Number Arcs:     %d\n", r.number_arcs);
  std::printf("   Size:            %d\n", r.size);
  std::printf("   Threshold:       %f\n", static_cast<double>(r.threshold));
  std::printf("   Timespan:        %d\n", r.timespan);
  std::printf("   Arc Future:      %d\n", r.arc_future);
  std::printf("   Arc Past:        %d\n", r.arc_past);
  std::printf("   Cache Size:      %d\n", r.cache_size);
  std::printf("   Number Points:   %d\n", r.number_points);
  std::printf("   Free fileset:    %d\n", r.free_filesets);
  std::printf("\n");
  std::printf("   FILE SETS:\n");
  std::printf("\n");
  // A repository loaded with number_arcs 0 has no array, so its output ends after the heading.
  if (entry.file_sets == nullptr) return;
  // number_arcs is the only bound here, so it must not exceed the length of the array.
  for (std::int32_t i = 0; i < r.number_arcs; ++i) print_file_set(entry.file_sets[i]);
}

}  // namespace

// Prints nothing for a null config; with null reps, as xol_free_config_data leaves it, only the
// header and its count appear. The entries are only read, and number_reps must match the array.
extern "C" void xol_print_config_data(const ConfigData* config) {
  if (config == nullptr) return;
  std::printf("\n");
  std::printf("HEADER:\n");
  std::printf("\n");
  std::printf("   number_reps:   %d\n", config->number_reps);
  std::printf("\n");
  if (config->reps == nullptr) return;
  for (std::int32_t i = 0; i < config->number_reps; ++i) print_repository(config->reps[i]);
}
