#include "platform/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace xol::platform {

std::string process_executable(std::int32_t pid) {
  if (pid <= 0) return "";
  char path[4096];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

std::int64_t process_start_time(std::int32_t pid) {
  if (pid <= 0) return -1;
  // Field 22 of /proc/PID/stat counts clock ticks from the boot, which
  // /proc/stat's "btime" dates.  The command (field 2) is in parentheses and
  // may hold spaces, so the fields are counted from its closing one.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return -1;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  long long ticks = -1;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) ticks = std::strtoll(field.c_str(), nullptr, 10);
  if (ticks < 0) return -1;
  std::ifstream system_stat("/proc/stat");
  long long boot = -1;
  for (std::string key; system_stat >> key;) {
    if (key == "btime") {
      system_stat >> boot;
      break;
    }
    std::getline(system_stat, key);
  }
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hertz <= 0) return -1;
  return boot + ticks / hertz;
}

}  // namespace xol::platform
