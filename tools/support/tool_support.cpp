#include "tools/support/tool_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/status_codes.h"
#include "platform/instance.h"
#include "platform/last_reason.h"

namespace xoltool {
namespace {

std::string g_name = "xol";
const char* g_usage = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int signal) {
  if (g_interrupted) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  g_interrupted = 1;
}

// The installed texts relative to the tool's own folder.
#ifndef XOL_BIN_TO_DATA
#define XOL_BIN_TO_DATA "../share/xolsys"
#endif
#ifndef XOL_VERSION
#define XOL_VERSION "unknown"
#endif

}  // namespace

const char* tool_version() { return XOL_VERSION; }

namespace {

void find_texts_beside_the_tool() {
  if (std::getenv("xol") != nullptr) return;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  std::string folder(exe);
  folder.erase(folder.rfind('/') + 1);
  std::string home = folder + XOL_BIN_TO_DATA;
  if (::access((home + "/text/message.txt").c_str(), R_OK) != 0) return;
  char resolved[4096];
  if (::realpath(home.c_str(), resolved) != nullptr) ::setenv("xol", resolved, 0);
}

// Standard output goes through a stream of ours whose writes note the
// system's reason for the first one that fails: stdio keeps only an error
// flag, and its errno is long overwritten when the tool looks at the end.
int g_output_error = 0;

ssize_t write_output(void*, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (g_output_error == 0) g_output_error = n < 0 ? errno : EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void use_checked_output() {
  cookie_io_functions_t functions{};
  functions.write = write_output;
  FILE* checked = ::fopencookie(nullptr, "w", functions);
  if (checked == nullptr) return;  // the plain stream still reports at exit
  std::fflush(stdout);
  // A terminal sees each line as it is made; a file or pipe gets blocks.
  std::setvbuf(checked, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = checked;
}

[[noreturn]] void output_failed() {
  error(std::string("cannot write standard output: ") +
        std::strerror(g_output_error != 0 ? g_output_error : EIO));
  ::_exit(kExitFailure);
}

// Run at exit: what stdio still holds goes out now, and the descriptor is
// closed, so that a late error (a file system that reports at close) is seen
// too.  A standard output closed before the tool started is no error as long
// as nothing was written to it.
void close_output_at_exit() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) output_failed();
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF) {
    g_output_error = errno;
    output_failed();
  }
}

bool is_negative_number(const char* word) {
  return word[0] == '-' && (std::isdigit(static_cast<unsigned char>(word[1])) != 0);
}

}  // namespace

const std::string& tool_name() { return g_name; }
const char* usage_file() { return g_usage; }

void check_output() {
  if (std::ferror(stdout) != 0) output_failed();
}

void init(int argc, char** argv, const char* name, const char* usage_file) {
  g_name = name;
  g_usage = usage_file;
  static bool checking = false;
  if (!checking) {
    use_checked_output();
    checking = std::atexit(close_output_at_exit) == 0;
  }
  find_texts_beside_the_tool();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s (xolsys) %s\n", name, XOL_VERSION);
      std::fflush(stdout);
      std::exit(kExitOk);
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fflush(stdout);
      xol_output_message(usage_file);
      std::fflush(stdout);
      std::exit(kExitOk);
    }
  }
  // The library refuses such an instance (its objects cannot be made or
  // found); saying so here names the cause.
  const char* instance = std::getenv("XOL_INSTANCE");
  if (instance != nullptr && *instance != '\0' && !xol::platform::instance_name_valid(instance)) {
    fail(kExitFailure, std::string("XOL_INSTANCE '") + instance +
                           "' is not an instance name: 1 to 64 letters, digits, '_' and '-'");
  }
}

bool stderr_is_journal() {
  // JOURNAL_STREAM is "DEVICE:INODE" of the stream the service manager
  // connected; it only counts while standard error is still that stream.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  if (::fstat(2, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void report(Level level, const std::string& text) {
  static const bool journal = stderr_is_journal();
  std::fflush(stdout);
  // One line, whatever the text holds.
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (journal) {
    std::fprintf(stderr, "<%d>%s: %s\n", static_cast<int>(level), g_name.c_str(), line.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", g_name.c_str(), line.c_str());
  }
  std::fflush(stderr);
}

void error(const std::string& text) { report(Level::kError, text); }
void warn(const std::string& text) { report(Level::kWarning, text); }
void info(const std::string& text) { report(Level::kInfo, text); }

void fail(int code, const std::string& text) {
  error(text);
  std::exit(code);
}

void usage_error(const std::string& reason) {
  error(reason + "; see " + g_name + " --help");
  std::exit(kExitFailure);
}

std::string status_text(StatusCode code) {
  std::string text;
  if (code == 0 || (code <= -5001 && code >= -5051)) {
    char buffer[512] = {};
    uint32_t length = sizeof buffer;
    GetXOLLockMetricsErrorMessage(code, buffer, &length);
    text = buffer;
  } else {
    const char* message = xol_get_message(code);
    text = message != nullptr ? message : "";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The historian group that could not be resolved, by name.
  const char* group = std::getenv("XOL_HISTORIAN_GROUP");
  if ((code == kUnableBuildAccessListHistorianGroup || code == kFailedSetSecurityDescriptor) &&
      group != nullptr && *group != '\0')
    text += ": XOL_HISTORIAN_GROUP '" + std::string(group) + "' names no group of this system";
  text += " (" + std::to_string(code) + ")";
  // Why the platform refused an object, when it did (a planted one).
  const std::string refusal = xol::platform::take_last_reason();
  if (!refusal.empty()) text += ": " + refusal;
  return text;
}

SplitArgs split_args(int argc, char** argv) {
  SplitArgs out;
  out.standard.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] == '-' && word[1] != '\0' && word[1] != '-' && !is_negative_number(word)) {
      out.standard.push_back(word);
      // The standard options take a value: the rest of the word or the next one.
      if (std::strchr("adrsw", word[1]) != nullptr && word[2] == '\0' && i + 1 < argc) {
        out.standard.push_back(argv[++i]);
      }
    } else {
      out.words.push_back(word);
    }
  }
  return out;
}

bool parse_int32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' ||
      std::isspace(static_cast<unsigned char>(text[0])) || number < INT32_MIN ||
      number > INT32_MAX) {
    return false;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

std::string counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string bytes_text(long long bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
  std::string text = std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  if (unit >= 0) {
    char scaled[32];
    std::snprintf(scaled, sizeof scaled, " (%.4g %s)", value, kUnits[unit]);
    text += scaled;
  }
  return text;
}

namespace {

bool g_progress_forced = false;
int g_progress_line_percent = -1;  // the percent of the last line written

bool progress_on_terminal() { return ::isatty(2) == 1; }

}  // namespace

void force_progress() { g_progress_forced = true; }

bool progress_wanted() { return g_progress_forced || progress_on_terminal(); }

void draw_progress(std::size_t done, std::size_t total, const std::string& tail) {
  constexpr int kWidth = 40;
  const int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  const int percent = total == 0 ? 100 : static_cast<int>(100 * done / total);
  if (progress_on_terminal()) {
    // "\033[K" clears what a longer earlier line left.
    std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu%s\033[K", bar.c_str(), percent, done, total,
                 tail.c_str());
  } else {
    // A log keeps every line: one each 5 percent is plenty.
    if (percent / 5 == g_progress_line_percent / 5 && g_progress_line_percent >= 0) return;
    g_progress_line_percent = percent;
    std::fprintf(stderr, "[%s] %3d%% %zu/%zu%s\n", bar.c_str(), percent, done, total, tail.c_str());
  }
  std::fflush(stderr);
}

void end_progress() {
  if (progress_on_terminal()) std::fprintf(stderr, "\n");
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

std::string native_path(const std::string& stored) {
  const char* logical = vyr_get_logical(stored.c_str());
  std::string expanded = logical != nullptr ? logical : stored;
  char out[256] = {};
  vyr_win_convert_path(expanded.c_str(), out);
  // The runtime refuses a path longer than 255 characters with the empty
  // text, which would name the working folder: the tool stops, naming it.
  if (out[0] == '\0' && !stored.empty()) fail(kExitFailure, xol::platform::take_last_reason());
  return out;
}

std::string shown_path(const std::string& stored) {
  const std::string native = native_path(stored);
  return native == stored ? native : native + " (stored as \"" + stored + "\")";
}

std::string key_file_path(const FileSetRecord& file_set) {
  char folder[sizeof file_set.path + 1] = {};
  std::memcpy(folder, file_set.path, sizeof file_set.path);
  return std::string(folder) + "keys.dat";
}

}  // namespace xoltool
