// xolkey's commands on records of one file set's key file: one operation
// from the command line, a batch of them from standard input, a time search
// for every point id on standard input ("search - TIME"), and the load of
// CSV records (inserted as they come, or written as a new file in bulk:
// tools/keys/key_load.h).  Each returns the exit code or fails the tool.
#pragma once

#include "tools/keys/key_operations.h"
#include "tools/support/tool_support.h"

namespace xoltool {

// insert, search, last, update or delete, from the command's words.
int run_one(const SplitArgs& args, const Switches& switches);
// batch < operations: one a line, as they come.
int run_batch(const SplitArgs& args, const Switches& switches);
// search - TIME: one time search at TIME for each point id on standard
// input (one a line).
int run_search_many(const SplitArgs& args, const Switches& switches);
// load [FILE]: records from FILE or standard input.
int run_load(const SplitArgs& args, Switches switches);

}  // namespace xoltool
