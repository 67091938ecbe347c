// The seam between the module and the lock-metrics totals that the metrics
// endpoint serves: the one place that knows where those totals come from.
//
// Today the running totals live in the memory of `xolmetrics serve`, out of
// another process's reach, and what a process of its own can compute is what
// `xolmetrics report --json` computes: one snapshot of the lock-metrics
// segment (read_snapshot), its series (snapshot_view) and the endpoint's JSON
// document of them (render_json, the body of /api/metrics.json).  When the
// server keeps its totals in a shared object, this function reads them there
// and nothing else of the module changes.
#pragma once

#include <string>

#include "xolsys.h"

namespace xolpy {

// The JSON document of the totals for the attached instance: per lock, its
// totals and per process (or per executable name) its counts.  With
// `per_process`, a series per process with its pid.
std::string served_totals_json(const AttachContext& context, const std::string& instance,
                               bool per_process);

}  // namespace xolpy
