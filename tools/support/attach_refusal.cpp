/*
 * Works out why the server's shared memory could not be opened and words it for an operator,
 * mostly with what to do about it. The checks go from the group setting to the lock and the
 * segment, and the first that applies gives the answer. They look at the objects afresh after the
 * open has failed, so if nothing is found amiss by then, the plain status text is returned.
 */
#include "tools/support/attach_refusal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/status_codes.h"
#include "platform/access.h"
#include "platform/object_file.h"
#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

// Gives "ops (gid 50)", or just "gid 50" when the group has no name.
std::string group_text(unsigned gid, const std::string& name) {
  return name.empty() ? "gid " + std::to_string(gid) : name + " (gid " + std::to_string(gid) + ")";
}

std::string found_text(const xol::platform::ObjectFile& file) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", file.mode);
  return file.path + " is owned by uid " + std::to_string(file.owner) + " with group " +
         group_text(file.group, file.group_name) + " and mode " + mode;
}

// An object of the server that this account may not open: why, and the fix.
std::string closed_object(const xol::platform::ObjectFile& file) {
  const std::string self = "this process (uid " + std::to_string(::geteuid()) + ")";
  const std::string group = file.group_name.empty() ? std::to_string(file.group) : file.group_name;
  // Both group bits are needed: 0640 leaves only 0040 and counts as closed, while 0660 goes on to
  // the membership test. The mode is judged first because joining the group would not help while
  // the group itself is shut out.
  if ((file.mode & 0060) != 0060) {
    return "the history server's objects are closed to other accounts: " + found_text(file) +
           "; start the server with XOL_HISTORIAN_GROUP naming the operators' group";
  }
  if (!xol::platform::in_group(file.group)) {
    return "the history server runs, but " + self + " is not in its group: " + found_text(file) +
           "; add the account to group " + group + " (usermod -aG " + group +
           " ACCOUNT, then log in again) or run as the server's account";
  }
  return "the history server runs, but " + self + " may not open its objects: " + found_text(file);
}

}  // namespace

std::string attach_refusal(int status) {
  std::string text = status_text(status);
  if (status != kUnableOpenSharedMemoryHistoryServer) return text;
  // A group setting that names no group fails every open, whatever is there.
  gid_t own = 0;
  if (!xol::platform::resolve_historian_group(&own)) {
    const char* named = std::getenv("XOL_HISTORIAN_GROUP");
    return "XOL_HISTORIAN_GROUP '" + std::string(named != nullptr ? named : "") +
           "' names no group of this system: correct or unset it";
  }
  const xol::platform::ObjectFile lock = xol::platform::inspect_object(nullptr);
  const xol::platform::ObjectFile segment =
      xol::platform::inspect_object("Global\\XOLSharedMemory");
  // Something else than an object under the name: a planted link, a folder.
  if (!lock.problem.empty()) return lock.problem;
  if (!segment.problem.empty()) return segment.problem;
  // Access is judged before absence: a lock that exists but is closed to this process is reported
  // even when there is no segment.
  if (lock.exists && !lock.usable) return closed_object(lock);
  if (segment.exists && !segment.usable) return closed_object(segment);
  if (!segment.exists) {
    return text + ": no history server serves this instance (there is no " + segment.path +
           "): start one (xolserver, or systemctl start xolserver for the service's instance "
           "'default'), or set XOL_INSTANCE to the instance the server serves";
  }
  // There, and open to us, but refused: made under another group setting.
  if (own != segment.group) {
    const char* setting = std::getenv("XOL_HISTORIAN_GROUP");
    const std::string own_text = group_text(own, xol::platform::group_name(own));
    return "the history server runs, but its objects have another historian group than this "
           "process's (" +
           own_text + (setting != nullptr && *setting != '\0' ? ", from XOL_HISTORIAN_GROUP" : "") +
           "): " + found_text(segment) + "; set XOL_HISTORIAN_GROUP=" +
           (segment.group_name.empty() ? std::to_string(segment.group) : segment.group_name) +
           " to use the server's";
  }
  // Here the segment exists, is usable and has this process's group, so the objects do not explain
  // the refusal.
  return text;
}

}  // namespace xoltool
