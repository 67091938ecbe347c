#include "python/src/served_totals.h"

#include "tools/metrics/metrics_report.h"
#include "tools/support/server_image.h"

namespace xolpy {

std::string served_totals_json(const AttachContext& context, const std::string& instance,
                               bool per_process) {
  // The process table's size as the server made it, as xolmetrics reads it.
  const xoltool::ServerWords server = xoltool::read_server_words(context.image);
  const int32_t capacity = server.magic == xoltool::kServerMagic && server.lock_processes > 0
                               ? server.lock_processes
                               : 4096;
  xoltool::MetricsSnapshot snapshot;
  const StatusCode status = xoltool::read_snapshot(context, capacity, -1, &snapshot);
  const int32_t mode = GetXOLLockMetricsOperationMode();
  return xoltool::render_json(
      xoltool::snapshot_view(instance, status == 0 ? &snapshot : nullptr, mode, per_process));
}

}  // namespace xolpy
