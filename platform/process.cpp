#include "platform/process.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

namespace xol::platform {

namespace {

// The process id, kept so that every change of a key file does not ask the
// system for it (twice); a fork makes the child ask again.  0: not asked yet.
std::atomic<std::int32_t> cached_id{0};

void forget_id() { cached_id.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const bool registered = ::pthread_atfork(nullptr, nullptr, forget_id) == 0;

}  // namespace

std::int32_t current_process_id() {
  std::int32_t id = cached_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<std::int32_t>(::getpid());
    cached_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

ProcessQuery query_process(std::int32_t pid) {
  if (pid <= 0) return ProcessQuery::no_such_process;
  if (::kill(pid, 0) == 0) return ProcessQuery::exists;
  return errno == ESRCH ? ProcessQuery::no_such_process : ProcessQuery::access_denied;
}

std::string folder_of_code(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  std::string file(info.dli_fname);
  // A name without a folder (the main program on some loaders) is no place.
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  return file.substr(0, slash + 1);
}

std::size_t executable_path(char* buffer, std::size_t capacity) {
  if (capacity == 0) return 0;
  ssize_t n = ::readlink("/proc/self/exe", buffer, capacity - 1);
  if (n <= 0) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  return static_cast<std::size_t>(n);
}

}  // namespace xol::platform

namespace xol::platform {

NamespaceIds current_namespaces() {
  NamespaceIds ids;
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) == 0) ids.pid = static_cast<std::uint32_t>(st.st_ino);
  if (::stat("/proc/self/ns/ipc", &st) == 0) ids.ipc = static_cast<std::uint32_t>(st.st_ino);
  return ids;
}

std::string process_command(std::int32_t pid) {
  if (pid <= 0) return "";
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace xol::platform
