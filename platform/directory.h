// Folders: the existence check and creation with all missing parents.
#pragma once

namespace xol::platform {

// Both take a native path (see vyr_win_convert_path).
bool is_directory(const char* native_path);
// Creates the folder and every missing parent, mode 0775 less the umask.
// true when the folder exists afterwards.
bool create_directories(const char* native_path);

}  // namespace xol::platform
