// Folders: the existence check and creation with all missing parents.
#pragma once

namespace xol::platform {

// Both take a native path (see vyr_win_convert_path).
bool is_directory(const char* native_path);
// Creates the folder and every missing parent for the historian's
// processes: each new folder is setgid and read-write for the historian
// group (mode 2770, the group resolve_historian_group names), so that every
// account of the group can make the files its tools need there (journals,
// lock files, new files that replace others) and those take the group.
// Folders that exist stay as they are.  0, or the errno of the step that
// failed (a folder whose group cannot be set keeps mode 2770).
int create_historian_directories(const char* native_path);
// create_historian_directories; true when the folder exists afterwards.
bool create_directories(const char* native_path);

}  // namespace xol::platform
