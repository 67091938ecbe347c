// Time stamps and their comparisons.
#include <sys/time.h>

#include <ctime>

#include "vyr.h"

namespace {

// -1, 0 or 1 as a is before, at or after b.
int compare(const Timestamp* a, const Timestamp* b) {
  // Microseconds count only when the seconds tie: {5, 900000} against {6, 0} gives -1. This orders
  // times correctly only while microseconds stay within 0 to 999999, as vyr_get_time stores them.
  if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
  if (a->microseconds != b->microseconds) return a->microseconds < b->microseconds ? -1 : 1;
  return 0;
}

}  // namespace

extern "C" {

int vyr_time_eq(const Timestamp* a, const Timestamp* b) { return compare(a, b) == 0; }
int vyr_time_lt(const Timestamp* a, const Timestamp* b) { return compare(a, b) < 0; }
int vyr_time_le(const Timestamp* a, const Timestamp* b) { return compare(a, b) <= 0; }
int vyr_time_gt(const Timestamp* a, const Timestamp* b) { return compare(a, b) > 0; }
int vyr_time_ge(const Timestamp* a, const Timestamp* b) { return compare(a, b) >= 0; }

void vyr_get_time(Timestamp* now) {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  now->seconds = static_cast<int32_t>(tv.tv_sec);
  now->microseconds = static_cast<int32_t>(tv.tv_usec);
}

char* vyr_date_to_str(const int32_t* seconds) {
  // One buffer per thread: the next call on the same thread overwrites the text, so a caller that
  // keeps it must copy it, and must not free it.
  thread_local char text[32];
  time_t t = static_cast<time_t>(*seconds);
  tm parts;
  if (::localtime_r(&t, &parts) == nullptr ||
      ::strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S", &parts) == 0) {
    // A strftime result of 0 leaves the buffer's contents unspecified, so a failed conversion
    // returns empty text.
    text[0] = '\0';
  }
  return text;
}

}  // extern "C"
