// xolkey's commands on the key file as a whole: dump, verify, stat, backup,
// restore and compact.  They are the key-file commands xolkeycheck runs too
// (tools/keys/key_file_tasks.h, with the library's checker and tree builder,
// and so list exactly the records the tree holds): xolkey reads their words
// in its own syntax, so that a usage error names it, and runs them in its
// own process.
//
//   dump [--iso] [--id ID] [--from TIME] [--to TIME] [--file PATH]
//   verify [--json] [--iso] [--file PATH]
//   stat [--json] [--file PATH]
//   backup [DEST] [--pause-ms=N | --compact] [--progress]
//   restore SOURCE
//   compact [--progress]
#pragma once

#include <string>
#include <vector>

#include "tools/support/tool_support.h"

namespace xoltool {

// Whether the words (options first or anywhere) name one of these commands.
bool is_key_file_command(const std::vector<std::string>& words);

// The commands that take one of these commands' options ("--file": "verify,
// stat and dump"), for the error of an option given to another command;
// nullptr for any other option.
const char* commands_taking(const std::string& option);

// Checks the command's words and runs the command; returns the exit code.
int run_key_file_command(const SplitArgs& args);

}  // namespace xoltool
