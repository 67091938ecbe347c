// The key-file checker's verdict, as `xolkey verify` gives it: "ok" with the
// records, nodes and levels, or the first broken invariant; the keys stored
// more than once; a journal that was refused.  With --json one object holds
// all of it, for a monitor to read.
#pragma once

#include <string>

#include "btree/checker.h"

namespace xoltool {

// The exit code of a sound tree that holds keys stored more than once.
constexpr int kExitRepeatedKeys = 3;

// Prints the verdict on standard output (the problems also as one line each
// on standard error) and returns the exit code: 0, 1 for a damaged file or a
// refused journal, kExitRepeatedKeys.
int report_verdict(const std::string& path, const xol::btree::KeyFileReport& report, bool json);

}  // namespace xoltool
