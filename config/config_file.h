// config.dat: the header, then for each repository its record directly
// followed by its number_arcs file-set records.  All records are byte images
// (see xolsys.h for the field tables):
//   ConfigHeader       20 bytes, the same in every version
//   RepositoryRecord  584 bytes in version 45; 580 in 43 and 44 (no
//                     free_filesets); 316 in 42 (through aux_value)
//   FileSetRecord     288 bytes, the same in every version
// Versions 42..45 are read, 45 is written.
#pragma once

namespace xol::config {

constexpr int kConfigHeaderBytes = 20;
constexpr int kRepositoryBytes45 = 584;
constexpr int kRepositoryBytes43 = 580;
constexpr int kRepositoryBytes42 = 316;
constexpr int kFileSetBytes = 288;
constexpr int kCurrentVersion = 45;

}  // namespace xol::config
