// tune.dat: the sizing parameters of the history configuration, each a
// default value with its limits.  The file is the 220-byte TuneRecord:
//   off size field
//     0    4 layout_marker  -1; 0 or more marks the old 168-byte layout
//     4   36 reserved       carried unchanged
//    40  180 15 triples     value, minimum, maximum (float32 for threshold)
// The old layout is triples 1..14 alone, from byte 0.
#pragma once

#include "xolsys.h"

namespace xol::config {

constexpr int kTuneRecordBytes = 220;
constexpr int kOldTuneRecordBytes = 168;

// The built-in defaults: zero bytes, then marker -1 and the fifteen triples.
TuneRecord default_tune_record();

// Resets free_filesets to 0, 0, 1000 when its value is negative or above the
// maximum of number_arcs; true when it did.
bool correct_free_filesets(TuneRecord& tune);

}  // namespace xol::config
