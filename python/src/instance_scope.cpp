#include "python/src/instance_scope.h"

#include <cstdlib>

#include "platform/instance.h"
#include "platform/process.h"
#include "python/src/failure.h"
#include "tools/support/attach_refusal.h"
#include "tools/support/instance_state.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"

namespace xolpy {
namespace {

std::mutex g_switching;

[[noreturn]] void refuse(const std::string& instance, const std::string& why) {
  Failure failure;
  failure.reason = "instance '" + instance + "': " + why;
  throw failure;
}

// Why this process may not work on the server's image, or "".  A process in
// another PID namespace would be recorded under a pid the liveness checks
// read as another process; the image of a server that has ended is stale.
std::string unusable_image(const AttachContext& context) {
  const xoltool::ServerNamespaces server = xoltool::read_server_namespaces(context.image);
  const xol::platform::NamespaceIds own = xol::platform::current_namespaces();
  if ((server.pid != 0 && own.pid != 0 && server.pid != own.pid) ||
      (server.ipc != 0 && own.ipc != 0 && server.ipc != own.ipc))
    return "this process runs in other namespaces than the history server: run both in the "
           "same PID and IPC namespaces";
  int32_t pid = 0;
  std::string others;
  if (xoltool::server_has_ended(context.image, &pid, &others))
    return "the history server (pid " + std::to_string(pid) +
           ") has ended; its configuration image is stale" +
           (others.empty() ? ": start a new server (xolserver)" : " and still held by " + others);
  return "";
}

}  // namespace

Attached::Attached(const std::optional<std::string>& instance) {
  if (instance && !xol::platform::instance_name_valid(instance->c_str())) {
    Failure failure;
    failure.kind = Failure::Kind::kValue;
    failure.reason =
        "'" + *instance + "' is not an instance name (1 to 64 letters, digits, '_' and '-')";
    throw failure;
  }
  // Also a call for the process's own instance waits while another call has
  // the variable switched.
  switching_ = std::unique_lock<std::mutex>(g_switching);
  if (instance) {
    if (const char* old = std::getenv("XOL_INSTANCE")) previous_ = old;
    ::setenv("XOL_INSTANCE", instance->c_str(), 1);
    switched_ = true;
  }
  instance_ = xoltool::instance_name();
  if (StatusCode status = xol_internal_open(&context_); status != 0) {
    context_.image = nullptr;
    const std::string why = xoltool::attach_refusal(status);
    release();
    refuse(instance_, why);
  }
  if (const std::string why = unusable_image(context_); !why.empty()) {
    release();
    refuse(instance_, why);
  }
}

Attached::~Attached() { release(); }

void Attached::release() {
  xoltool::detach(&context_);
  if (switched_) {
    if (previous_) {
      ::setenv("XOL_INSTANCE", previous_->c_str(), 1);
    } else {
      ::unsetenv("XOL_INSTANCE");
    }
    switched_ = false;
  }
  if (switching_.owns_lock()) switching_.unlock();
}

}  // namespace xolpy
