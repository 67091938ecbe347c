// A private data folder for the loader fuzzers: the historian's logical
// names point into a fresh temporary folder (removed at exit), and standard
// output (the loaders' warnings) is discarded.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace xol::fuzz {

inline std::string& made_folder() {
  static std::string folder;
  return folder;
}

inline void remove_data_folder() {
  std::error_code ignored;
  if (!made_folder().empty()) std::filesystem::remove_all(made_folder(), ignored);
}

inline const std::string& data_folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/xol-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    std::string made = pattern;
    made_folder() = made;
    std::atexit(remove_data_folder);
    std::filesystem::create_directories(made + "/xol/text");
    ::setenv("TALX_REPOSITORY_DAT", made.c_str(), 1);
    ::setenv("TALX_REPOSITORY_PATH", (made + "/arcs").c_str(), 1);
    ::setenv("xol", (made + "/xol").c_str(), 1);
    ::unsetenv("XOL_SHARED_DISK");
    ::unsetenv("XOL_SHARE_ROOT");
    ::unsetenv("QUORIM_GROUP_NAME");
    ::unsetenv("TALX_HISTORIAN_DATA_ROOT");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return made;
  }();
  return folder;
}

inline void write_input(const std::string& path, const unsigned char* data, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

}  // namespace xol::fuzz
