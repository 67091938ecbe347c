// What a process was doing when it held a lock, in words, for the lock
// metrics' displays: the ModuleId a lock was taken with names a historian
// function ("store_event"), and a report reads better as "storing a record
// (store_event)" than as a process "in store_event".
#pragma once

#include <string>

#include "xolsys.h"

namespace xoltool {

// "storing a record" for 1043; "" for a number without a name.
std::string module_activity(ModuleId module);

}  // namespace xoltool
