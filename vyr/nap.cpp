// Sleeping.  Tests replace the pause through xol::platform::set_sleep_hook.
#include "platform/sleep.h"
#include "vyr.h"

extern "C" void vyr_nap(int32_t microseconds) { xol::platform::sleep_microseconds(microseconds); }
