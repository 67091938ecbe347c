// What processes that died leave behind, and the way out.
//
// A holder that closes an object removes it when it is the last one; a holder
// that dies (SIGKILL, a crash) removes nothing.  Its objects stay in the
// shared-memory folder, with their memory, until a later process of the
// instance creates, opens or closes one of the instance's objects and sweeps
// them on the way.  They never block a create.  clean_up_instance() removes
// them at once, for an operator or a starting server; it refuses while any
// object of the instance still has a live holder and names the holders.
//
// Holders are found in the kernel's table of file locks (/proc/locks): every
// holder of an object keeps a shared flock on it for as long as it holds a
// handle or a view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xol::platform {

// A process holding an object.
struct ObjectHolder {
  std::int32_t pid = 0;  // 0 when the system does not say (another pid namespace)
  std::string command;   // its command name; "" when it has ended (a child it
                         // started holds the object) or cannot be read
};

// An object of the instance that blocks a clean-up.
struct HeldObject {
  std::string name;                   // the file name, "xol.<instance>.XOLSharedMemory"
  std::vector<ObjectHolder> holders;  // empty when the holders cannot be named
  std::string problem;  // set when the object cannot be checked at all (owner, access)
};

struct InstanceCleanup {
  enum class Outcome {
    cleaned,  // no live holder: every object of the instance was removed
    in_use,   // some object has a live holder (or cannot be checked): nothing removed
    failed,   // the instance lock or the shared-memory folder was out of reach
  };
  Outcome outcome = Outcome::failed;
  std::string instance;
  std::vector<std::string> removed;  // cleaned: the objects removed
  std::vector<HeldObject> blocking;  // in_use: what is still held, and by whom
  std::string error;                 // failed: why
};

// For the current instance (XOL_INSTANCE), under the instance lock: when no
// object has a live holder, removes them all and the instance's lock file;
// otherwise removes nothing and reports every object that is still held.
InstanceCleanup clean_up_instance();

// The processes holding the named object ("Global\XOLSharedMemory") of the
// current instance.  false when there is no such object or the system cannot
// tell.
bool object_holders(const char* name, std::vector<ObjectHolder>* holders);

}  // namespace xol::platform
