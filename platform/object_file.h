// What an account finds at the file of a named object, so that a refusal can
// say what is there and which group or setting would let it in.
#pragma once

#include <sys/types.h>

#include <string>

namespace xol::platform {

struct ObjectFile {
  std::string path;  // "/dev/shm/xol.default.XOLSharedMemory"
  bool exists = false;
  bool usable = false;     // this process may read and write it
  unsigned owner = 0;      // uid
  unsigned group = 0;      // gid
  unsigned mode = 0;       // permission bits
  std::string group_name;  // "" when the group has no name on this system
  // Not "" when what is there is no regular file (a symbolic link, a
  // folder, ...): open_problem's text.
  std::string problem;
};

// The file of the named object `name` ("Global\XOLSharedMemory") of the
// current instance, or of the instance's lock file when `name` is nullptr.
ObjectFile inspect_object(const char* name);

// Why the file at `path` of a named object, which an open refused with
// `error`, cannot be used, naming it: what is there when it is no regular
// file ("... is a symbolic link to T (owner uid N), not an object the
// library makes; refused"), else the system's reason and the owner.
std::string open_problem(const std::string& path, int error);

// The name of a group, "" when it has none on this system.
std::string group_name(gid_t group);

// Whether this process has `group` as its effective or a supplementary group.
bool in_group(gid_t group);

}  // namespace xol::platform
