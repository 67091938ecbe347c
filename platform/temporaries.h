// Temporaries: files that stand in for another until they are complete,
// named "<target>.<pid>.XXXXXX" after the process that makes them, so that
// one a killed process left can be told from one a live process is writing.
//
// A pid tells that only inside one PID namespace: a maker in another
// namespace sharing the folder has a pid that names another process here, or
// none.  So a maker also holds an flock of its temporary for as long as the
// temporary's description is open, which every process sees: a temporary is
// a dead process's leftover only when nobody holds it.
#pragma once

#include <string>

namespace xol::platform {

// Makes a temporary for `target` in its folder: created exclusively (never
// through a link), mode 0600, close-on-exec, and held.  Its descriptor, or
// -1 with errno; *name gets its path.  The hold goes with the last descriptor
// of its description: keep one open until the temporary has its final name
// or is removed.
int make_temporary(const std::string& target, std::string* name);

// Whether the temporary at `path` is held by a live maker.  One that cannot
// be opened to find out counts as held: nothing is removed on a guess.
bool temporary_held(const std::string& path);

}  // namespace xol::platform
