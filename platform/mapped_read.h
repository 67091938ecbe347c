// Copies out of a shared mapping of a file that another process may shrink
// under it.  Touching a mapped page past the file's end raises SIGBUS; a
// guarded copy turns that into a failed read instead of a crash.
#pragma once

#include <cstddef>

namespace xol::platform {

// The guard is one process-wide SIGBUS handler, installed (sigaction) on the
// first guarded read.  A fault inside a guarded read makes that read fail;
// any other SIGBUS goes to the handler that was installed before the guard,
// or, when there was none, ends the process as SIGBUS does.  A host program
// that installs a SIGBUS handler after the first guarded read must hand the
// faults that are not its own to the handler it replaced (the one sigaction
// returned), or a shrunk key file crashes it instead of failing a read.
//
// Copies `count` bytes from `mapped` (inside a file mapping) to `out`.
// False when the bytes lie past the file's end (the file was shrunk).
bool guarded_copy(void* out, const void* mapped, std::size_t count);

// Runs `body(context)` with faults on the mapped bytes [mapped, mapped +
// count) turned into a return of false, as guarded_copy does for one copy.
// The body must hold nothing that needs destroying or releasing: a fault
// leaves it at once.
bool guarded_run(const void* mapped, std::size_t count, void (*body)(void*), void* context);

}  // namespace xol::platform
