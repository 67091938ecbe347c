// The serving process's own figures, the `process_*` series every exporter
// carries: its start, CPU time, memory and descriptors.
#pragma once

#include "tools/metrics/metrics_report.h"

namespace xoltool {

ProcessFigures process_figures();

}  // namespace xoltool
