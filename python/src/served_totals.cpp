#include "python/src/served_totals.h"

#include "python/src/failure.h"
#include "tools/metrics/lock_totals.h"
#include "tools/metrics/metrics_report.h"

namespace xolpy {

std::string served_totals_json(const AttachContext&, const std::string& instance,
                               bool per_process) {
  // As `xolmetrics report --json` asks: a sample taken after the call began.
  xoltool::MetricsView view;
  std::string why;
  if (!xoltool::served_totals({instance, per_process, -1, true}, &view, &why))
    throw Failure{Failure::Kind::kError, 0, why, {}};
  return xoltool::render_json(view);
}

}  // namespace xolpy
