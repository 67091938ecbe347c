// The repositories and file sets of a running history server, read from its
// live image as `xolconfig image` reads them: each repository's record and
// each file set's record, with the key file the file set's path names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xolsys.h"

namespace xolpy {

struct FileSetInfo {
  int32_t number = 0;    // from 1, as -a takes it
  std::string path;      // as stored, logical names and all
  std::string key_file;  // the native path of its keys.dat
  int32_t status = 0;
  Timestamp t1{}, t2{};
  int32_t size = 0;  // -1 for a new file set
};

struct RepositoryInfo {
  int32_t number = 0;  // from 0, the image's order
  RepositoryRecord record{};
  std::vector<FileSetInfo> file_sets;
};

struct Configuration {
  std::string instance;
  int32_t default_repository = 0;
  int32_t server_pid = 0;  // 0 when the image does not name its server
  std::vector<RepositoryInfo> repositories;
};

// Attaches to the instance's server (the process's own when not given).
Configuration read_configuration(const std::optional<std::string>& instance);

}  // namespace xolpy
