/*
 * Words the findings about who holds an instance's objects and decides whether the server recorded
 * in an image is gone. Holders are gathered into vectors first and turned into text last, so the
 * same wording serves both the clean-up message and the stale-image check.
 */
#include "tools/support/instance_state.h"

#include "platform/process.h"
#include "tools/support/server_image.h"

namespace xoltool {

using xol::platform::ObjectHolder;

namespace {

void add_holder(const ObjectHolder& holder, std::vector<ObjectHolder>* list) {
  // Holders are matched by pid alone, so those with pid 0 merge into one entry.
  for (const ObjectHolder& known : *list) {
    if (known.pid == holder.pid) return;
  }
  list->push_back(holder);
}

}  // namespace

std::string holder_list(const std::vector<ObjectHolder>& holders) {
  std::string text;
  for (const ObjectHolder& holder : holders) {
    if (!text.empty()) text += ", ";
    if (holder.pid == 0) {
      text += "a process of another pid namespace";
      continue;
    }
    text += "pid " + std::to_string(holder.pid);
    text += holder.command.empty() ? " (ended; a process it started holds it)"
                                   : " (" + holder.command + ")";
  }
  return text;
}

std::string blocking_list(const xol::platform::InstanceCleanup& cleanup) {
  std::vector<ObjectHolder> holders;
  std::string unnamed;
  std::string unchecked;
  for (const auto& object : cleanup.blocking) {
    if (!object.problem.empty()) {
      unchecked += "; " + object.name + " cannot be checked: " + object.problem;
    } else if (object.holders.empty()) {
      unnamed += (unnamed.empty() ? "" : ", ") + object.name;
    }
    // Runs for objects with a problem too, so holders that were found are still named. A process
    // holding several objects appears once.
    for (const ObjectHolder& holder : object.holders) add_holder(holder, &holders);
  }
  std::string text;
  if (!holders.empty()) text = "held by " + holder_list(holders);
  if (!unnamed.empty()) {
    text += (text.empty() ? "" : "; ") + unnamed + " held by processes the system does not name";
  }
  return text + unchecked;
}

bool server_has_ended(const void* image, int32_t* server_pid, std::string* others) {
  ServerWords words = read_server_words(image);
  // Without the magic the pid word means nothing, so both outputs are left untouched. Past this
  // point *server_pid is set even when the answer is false.
  if (words.magic != kServerMagic) return false;
  *server_pid = words.pid;
  // Only a process that is gone counts: the kernel's lock table, read in
  // pieces while other processes lock and unlock, can miss a live holder.
  if (xol::platform::query_process(words.pid) != xol::platform::ProcessQuery::no_such_process)
    return false;
  std::vector<ObjectHolder> holders, rest;
  // The list is only informative: if it cannot be read, *others is empty and the result is still
  // true.
  if (xol::platform::object_holders("Global\\XOLSharedMemory", &holders)) {
    for (const ObjectHolder& holder : holders) {
      // The calling process is left out, since it may hold the segment itself while asking.
      if (holder.pid != xol::platform::current_process_id()) rest.push_back(holder);
    }
  }
  *others = holder_list(rest);
  return true;
}

}  // namespace xoltool
