// Helpers shared by the historian's command-line tools: argument splitting,
// strict number parsing, one-line error reports and the interrupt flag.
// Everything here sits on the public interface of libxolsys and libvyr.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/support/time_text.h"
#include "xolsys.h"

namespace xoltool {

// Exit codes of every tool, the library's own: 0 success, 1 failure or usage
// error, 2 a repository name that matches no repository.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitNoRepository = 2 };

// The tool's name for messages ("xolkey"), set by init().
const std::string& tool_name();
// XOL_INSTANCE, or "default".
std::string instance_name();
// The version the tools print ("1.4.0").
const char* tool_version();

// Remembers the tool's name and usage file; answers --help (and -h) by
// printing the usage text and --version by printing "<tool> (xolsys)
// <version>", exiting 0.  When the logical name `xol` is not set, points it
// at the texts installed beside the tool (<bindir>/../share/xolsys), so an
// installed tree works from any prefix.
void init(int argc, char** argv, const char* name, const char* usage_file);

// Standard output is checked: init() arranges that at exit its rest is
// flushed and it is closed, and a tool whose output did not all reach its
// file (a full disk, /dev/full, an I/O error, a closed descriptor) ends with
// "<tool>: cannot write standard output: <reason>" and exit code 1, whatever
// main returned.  Tools that write much call check_output() as they go, so
// that they stop at the first failure.
void check_output();

// The usage file given to init().
const char* usage_file();

// Diagnostics go to standard error as one line "<tool>: <text>".  When
// standard error is the journal (JOURNAL_STREAM names its device and inode)
// the line starts with the syslog level, "<3>", "<4>" or "<6>", so the
// journal files it under that priority.
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };
void report(Level level, const std::string& text);
// report() at error, warning and information level.
void error(const std::string& text);
void warn(const std::string& text);
void info(const std::string& text);
// Reports the error and exits with `code`.
[[noreturn]] void fail(int code, const std::string& text);
// A wrong command line: "<tool>: <reason>; see <tool> --help", exit 1.
[[noreturn]] void usage_error(const std::string& reason);
// True when standard error is the journal's stream.
bool stderr_is_journal();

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

// The words of a UtilityOptionSpec: how a tool takes each standard option.
constexpr int32_t kOptionRefused = 0;
constexpr int32_t kOptionRequired = 1;
constexpr int32_t kOptionOptional = 2;

// A tool's UtilityOptionSpec: how it takes -r and -a; every other standard
// option refused (no tool has a use for them).
constexpr UtilityOptionSpec standard_options(int32_t repository, int32_t file_set) {
  UtilityOptionSpec options{};
  options.opt_r = repository;
  options.opt_a = file_set;
  return options;
}

// The standard options as given, checked against what the tool accepts.
struct StandardOptions {
  std::string repository;  // -r, empty when not given
  int32_t file_set = 0;    // -a, from 1; 0 when not given
  std::string directory;   // -d
  int32_t w_value = 600;   // -w
  int32_t s_i = 0, s_u = 0, s_r = 0, s_w = 0;
};
// Checks the standard options the way xol_utility_setup reads them (0
// refused, 1 required, else optional); a wrong one is a usage error naming
// the option.  Needs no server.
StandardOptions check_options(const SplitArgs& args, const UtilityOptionSpec& accepted);

// The utility set-up: checks the options, attaches (xol_internal_open) and
// selects the repository and file set as xol_utility_setup does, but every
// failure ends the process with one line naming the instance, repository or
// file set concerned.
void attach(const SplitArgs& args, AttachContext* context, const UtilityOptionSpec& accepted);
// Detaches (xol_internal_close).
void detach(AttachContext* context);

// Strict conversions: the whole text must be the number.
bool parse_int32(const std::string& text, int32_t* value);

// SIGINT and SIGTERM set interrupted() instead of ending the process; long
// loops poll it and finish cleanly.  A second signal ends the process.
void catch_interrupts();
bool interrupted();

// A count with its noun: "1 repository", "2 repositories".
std::string counted(long long count, const char* one, const char* many);

// A number of bytes with its binary unit, the one convention of every tool:
// "104857600 bytes (100 MiB)"; "512 bytes" below 1 KiB.
std::string bytes_text(long long bytes);

// A progress bar on standard error, "[####....]  42% 420/1000", then
// `tail`, redrawn in place; callers draw it only when standard error is a
// terminal.
void draw_progress(std::size_t done, std::size_t total, const std::string& tail = "");

// The native path of a stored path text (logical name expanded, separators
// converted).  One longer than 255 characters ends the tool with exit code 1
// and the path and reason.
std::string native_path(const std::string& stored);

// A stored path as the file system sees it, with the stored text beside it
// when that differs: "/var/lib/xolsys/arcs/arc1/ (stored as
// "$TALX_REPOSITORY_PATH/arc1\")".
std::string shown_path(const std::string& stored);

// The key file of a file set: "<file-set folder>keys.dat".
std::string key_file_path(const FileSetRecord& file_set);

}  // namespace xoltool
