/*
 * Reads input a line at a time while counting lines and bytes, sorts out the lines worth parsing,
 * and turns the counts into a progress text. The byte count is compared with the input's size, so
 * both include the newlines.
 */
#include "tools/keys/key_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/support/tool_support.h"

namespace xoltool {

InputLines::InputLines(const std::string& path) : name_(path) {
  file_ = std::fopen(path.c_str(), "re");
  struct stat st {};
  // Opening a directory for reading can succeed and fail only at the first read, so it is turned
  // away here. errno is set after fclose, which may change it.
  if (file_ != nullptr && ::fstat(::fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file_);
    file_ = nullptr;
    errno = EISDIR;
  }
  if (file_ == nullptr) fail(kExitFailure, "cannot open " + path + ": " + std::strerror(errno));
}

InputLines::~InputLines() {
  std::free(buffer_);
  if (file_ != stdin) std::fclose(file_);
}

bool InputLines::next(std::string* line) {
  // getline reuses and grows the one buffer, which the destructor frees. The length it returns
  // counts the newline, so bytes() reaches size() at the end of a regular file.
  const ssize_t n = ::getline(&buffer_, &capacity_, file_);
  if (n < 0) return false;
  ++number_;
  bytes_ += static_cast<std::size_t>(n);
  line->assign(buffer_, static_cast<std::size_t>(n));
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

std::size_t InputLines::size() const {
  struct stat st {};
  return ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<std::size_t>(st.st_size)
             : 0;
}

bool line_to_parse(const std::string& line, std::string* why) {
  if (line.find('\0') != std::string::npos) {
    *why = "a NUL byte";
    return false;
  }
  // A carriage return counts as blank, so an empty line from a file with CR LF line ends is passed
  // over too.
  const std::size_t first = line.find_first_not_of(" \t\r");
  return first != std::string::npos && line[first] != '#';
}

std::string records_rate(std::size_t records, std::size_t bytes, std::size_t total,
                         std::chrono::steady_clock::time_point began) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string text = "  " + std::to_string(records) + " records";
  // Early on the rate says little; the last line gives it whatever the time.
  if ((seconds < 0.2 && bytes < total) || bytes == 0 || seconds <= 0) return text;
  // The time left assumes the bytes go on at the same pace: 5 MB of 15 MB read in 2 s leaves 2 *
  // 10 / 5 = 4 s.
  const long long left = static_cast<long long>(seconds * static_cast<double>(total - bytes) /
                                                static_cast<double>(bytes));
  char rate[96];
  if (left >= 60) {
    std::snprintf(rate, sizeof rate, ", %.0f records/s, %lld min %02lld s left",
                  static_cast<double>(records) / seconds, left / 60, left % 60);
  } else {
    std::snprintf(rate, sizeof rate, ", %.0f records/s, %lld s left",
                  static_cast<double>(records) / seconds, left);
  }
  return text + rate;
}

}  // namespace xoltool
