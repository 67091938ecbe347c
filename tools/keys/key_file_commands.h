// xolkey's commands on the key file as a whole: dump, verify, stat, backup,
// restore and compact.  They are the key-file checker's (xolkeycheck, which
// has the library's checker and tree builder, and so lists exactly the
// records the tree holds): xolkey checks their words, so that a usage error
// names xolkey's syntax, and runs the checker under its own name.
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

// Checks the command's words and runs the checker in this process's place.
[[noreturn]] void run_key_file_command(const SplitArgs& args);

}  // namespace xoltool
