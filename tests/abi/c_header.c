/* The public headers compile as C11 and every record has its byte size. */
#include <stddef.h>

#include "xolsys.h"

/* Pins the byte layout that a C compiler gives the public records: a size or offset other than the
   one listed stops the build. The program then makes one call from C and reports its result as the
   exit status. */
_Static_assert(sizeof(ConfigHeader) == 20, "ConfigHeader");
_Static_assert(sizeof(RepositoryRecord) == 584, "RepositoryRecord");
_Static_assert(sizeof(FileSetRecord) == 288, "FileSetRecord");
_Static_assert(sizeof(TuneRecord) == 220, "TuneRecord");
_Static_assert(sizeof(SharedConfigImage) == 96, "SharedConfigImage");
_Static_assert(sizeof(KeyRecord) == 36, "KeyRecord");
_Static_assert(sizeof(KeyNode) == 5096, "KeyNode");
_Static_assert(sizeof(LockMetricsHeader) == 8584, "LockMetricsHeader");
_Static_assert(sizeof(LockProcessEntry) == 328, "LockProcessEntry");
_Static_assert(sizeof(LockCounters) == 2528, "LockCounters");
/* The header starts behind four leading bytes. */
_Static_assert(offsetof(LockMetricsSegment, header) == 4, "LockMetricsSegment");
_Static_assert(sizeof(PointShareHeader) == 52, "PointShareHeader");
_Static_assert(sizeof(WorkingListSet) == 32, "WorkingListSet");
_Static_assert(sizeof(PointShareEntry) == 40, "PointShareEntry");
_Static_assert(sizeof(MapBody) == 12, "MapBody");

/* The first fields tie at 1, so 2 < 3 decides and the exit status is 0. */
int main(void) {
  Timestamp a = {1, 2};
  Timestamp b = {1, 3};
  return vyr_time_lt(&a, &b) ? 0 : 1;
}
