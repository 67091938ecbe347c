/*
 * Finds the other processes that hold a given file, by walking the numeric folders of /proc. The
 * file is identified by device and inode, so other hard links to it match too. For each process
 * the descriptors are tried first, then the memory maps, since a mapping outlives the descriptor
 * it was made from. A process whose entries cannot be read, or that ends during the walk, counts
 * as not holding the file.
 */
#include "platform/open_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace xol::platform {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process has a descriptor of the file.
bool has_descriptor(const std::string& proc, const struct stat& file) {
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // stat follows the /proc link to the open file itself, so its current name does not matter.
    if (::stat((proc + "/fd/" + e->d_name).c_str(), &st) == 0 && same_file(st, file)) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Whether the process maps the file: /proc/<pid>/maps lines read
// "start-end perms offset major:minor inode path".
bool has_mapping(const std::string& proc, const struct stat& file) {
  std::ifstream in(proc + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    words >> range >> perms >> offset >> device >> inode;
    if (inode != file.st_ino) continue;
    unsigned major = 0, minor = 0;
    // The device numbers in maps are hexadecimal: "103:02" is major 259, minor 2.
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 &&
        major == ::major(file.st_dev) && minor == ::minor(file.st_dev))
      return true;
  }
  return false;
}

}  // namespace

bool processes_with_file_open(const std::string& path, std::vector<ObjectHolder>* holders) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::int32_t self = current_process_id();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are a positive number throughout: "412" passes, "self" and "4x" do
    // not. The calling process is left out.
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    if (has_descriptor(dir, file) || has_mapping(dir, file))
      holders->push_back(
          {static_cast<std::int32_t>(pid), process_command(static_cast<std::int32_t>(pid))});
  }
  ::closedir(proc);
  // True means the walk was made, even when it found no holder; holders is appended to, not
  // cleared.
  return true;
}

}  // namespace xol::platform
