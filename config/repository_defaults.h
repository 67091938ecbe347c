// The values a new repository record takes from the tuning record: the
// library's default repositories and the repositories xolconfig adds.
#pragma once

#include "xolsys.h"

namespace xol::config {

// number_points, queue_size, size, threshold, timespan, arc_future,
// arc_past, cache_size and aux_value from the values (not the limits) of
// the tuning triples of the same names.
inline void take_tuning_values(RepositoryRecord& record, const TuneRecord& tune) {
  record.number_points = tune.number_points.value;
  record.queue_size = tune.queue_size.value;
  record.size = tune.size.value;
  record.threshold = tune.threshold.value;
  record.timespan = tune.timespan.value;
  record.arc_future = tune.arc_future.value;
  record.arc_past = tune.arc_past.value;
  record.cache_size = tune.cache_size.value;
  record.aux_value = tune.aux_value.value;
}

}  // namespace xol::config
