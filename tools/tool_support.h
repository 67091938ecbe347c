// Helpers shared by the historian's command-line tools: argument splitting,
// strict number parsing, one-line error reports and the interrupt flag.
// Everything here sits on the public interface of libxolsys and libvyr.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "xolsys.h"

namespace xoltool {

// Exit codes of every tool, the library's own: 0 success, 1 failure or usage
// error, 2 a repository name that matches no repository.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitNoRepository = 2 };

// The tool's name for messages ("xolkey"), set by init().
const std::string& tool_name();

// Remembers the tool's name and usage file; answers --help (and -h) by
// printing the usage text and exiting 0.
void init(int argc, char** argv, const char* name, const char* usage_file);

// The usage file given to init().
const char* usage_file();

// Prints "<tool>: <text>" on standard error and exits with `code`.
[[noreturn]] void fail(int code, const std::string& text);
// Prints "<tool>: <text>" on standard error.
void warn(const std::string& text);
// Prints the usage text on standard error and exits 1.
[[noreturn]] void usage_error(const std::string& text);

// The catalogue text of a status code without its newline.  Lock-metrics
// codes (0, -5001..-5051) come from the library's fixed table.
std::string status_text(StatusCode code);

// The command line split in two: the standard utility options (-a, -d, -r,
// -s, -w with their values, and any other short option, so that the library
// reports it as a usage error) and the tool's own words.  Words that look like
// negative numbers stay with the tool.
struct SplitArgs {
  std::vector<std::string> standard;  // argv[0] first
  std::vector<std::string> words;
};
SplitArgs split_args(int argc, char** argv);

// Attaches with xol_utility_setup over the standard options.  Whatever the
// library prints because set-up fails goes to standard error; set-up ends the
// process itself in that case.
void attach(const SplitArgs& args, AttachContext* context, const UtilityOptionSpec& accepted);
// Detaches (xol_internal_close).
void detach(AttachContext* context);

// Strict conversions: the whole text must be the number.
bool parse_int32(const std::string& text, int32_t* value);
// "SECONDS" or "SECONDS.FRACTION" (fraction up to 6 digits); "open" or "-"
// give the absent time (-1, -1) when allow_open is set.
bool parse_time(const std::string& text, Timestamp* time, bool allow_open);
std::string format_time(const Timestamp& time);

// SIGINT and SIGTERM set interrupted() instead of ending the process; long
// loops poll it and finish cleanly.  A second signal ends the process.
void catch_interrupts();
bool interrupted();

// The native path of a stored path text (logical name expanded, separators
// converted).
std::string native_path(const std::string& stored);

// The key file of a file set: "<file-set folder>keys.dat".
std::string key_file_path(const FileSetRecord& file_set);

}  // namespace xoltool
