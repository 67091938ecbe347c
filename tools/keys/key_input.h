// The lines xolkey's load, batch and "search -" read: standard input, or
// for load a file named on the command line, a line at a time with the
// line numbers and bytes read so far, and the load's progress text.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace xoltool {

class InputLines {
 public:
  // Standard input.
  InputLines() = default;
  // The file at `path`; fails the tool when it cannot be opened for reading.
  explicit InputLines(const std::string& path);
  ~InputLines();
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // The next line, without its newline; false at the end or when reading
  // fails (failed() then, errno says why).
  bool next(std::string* line);
  bool failed() const { return std::ferror(file_) != 0; }
  std::size_t number() const { return number_; }
  std::size_t bytes() const { return bytes_; }
  // The input's size when it is a regular file, else 0.
  std::size_t size() const;
  // "standard input" or the file's path, as messages name it.
  const std::string& name() const { return name_; }
  // "<name> line N", for the messages about line N.
  std::string where(std::size_t line) const { return name_ + " line " + std::to_string(line); }

 private:
  std::FILE* file_ = stdin;
  std::string name_ = "standard input";
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t number_ = 0;
  std::size_t bytes_ = 0;
};

// Whether a line is one to parse: false for a blank line or a comment
// ('#'), passed over, and false with *why for a line refused whole (a NUL
// byte: C text functions would end the field there and read another value
// than the line shows).
bool line_to_parse(const std::string& line, std::string* why);

// What a load's progress line shows after the bytes: "  120000 records,
// 210000 records/s, 4 s left" (the rate of the bytes read gives the time;
// no rate in the first 0.2 s but for the last line).
std::string records_rate(std::size_t records, std::size_t bytes, std::size_t total,
                         std::chrono::steady_clock::time_point began);

}  // namespace xoltool
