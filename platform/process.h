// Processes: the current id, whether another one exists, the executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xol::platform {

std::int32_t current_process_id();

enum class ProcessQuery {
  exists,           // the process may be queried
  no_such_process,  // "invalid parameter": no process has that id
  access_denied,    // the process exists but may not be queried
};
ProcessQuery query_process(std::int32_t pid);

// Full path of this process's executable into buffer (NUL-terminated, cut
// to capacity - 1).  Returns the length, 0 when it cannot be read.
std::size_t executable_path(char* buffer, std::size_t capacity);

// The folder (with its trailing '/') of the file the code at `address` was
// loaded from: a shared library's folder for an address inside it, the
// executable's for one linked into it.  "" when the system does not say.
std::string folder_of_code(const void* address);

// The identities (inode numbers) of this process's PID and IPC namespaces,
// as /proc/self/ns names them; 0 when the system does not say.
struct NamespaceIds {
  std::uint32_t pid = 0;
  std::uint32_t ipc = 0;
};
NamespaceIds current_namespaces();

// The command name of a process (its /proc comm), "" when it has ended or
// cannot be read.
std::string process_command(std::int32_t pid);

}  // namespace xol::platform
