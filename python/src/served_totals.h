// The seam between the module and the lock-metrics totals that the metrics
// endpoint serves: the one place that knows where those totals come from.
// The server keeps them in a shared object of the instance
// (tools/metrics/lock_totals.h); the module reads them as `xolmetrics report
// --json` does and renders the endpoint's JSON document of them (the body of
// /api/metrics.json).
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
