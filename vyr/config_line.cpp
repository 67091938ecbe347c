// Data lines of text files.
//
// vyr_config_get skips blank lines (nothing but blanks, tabs and a carriage
// return) and comment lines whose first character is '#'.  A data line is
// copied without its line end; a line longer than 255 characters is cut
// there and the rest of it is skipped.
#include <cstdio>

#include "vyr.h"

namespace {

constexpr int kLineCapacity = 256;

bool is_blank(const char* line) {
  for (; *line; ++line) {
    if (*line != ' ' && *line != '\t' && *line != '\r') return false;
  }
  return true;
}

// Reads one line into line (cut at the capacity); false at end of file.
bool read_line(FILE* file, char* line) {
  int used = 0;
  int c;
  bool any = false;
  while ((c = std::getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (used < kLineCapacity - 1) line[used++] = static_cast<char>(c);
  }
  line[used] = '\0';
  if (used > 0 && line[used - 1] == '\r') line[used - 1] = '\0';
  return any;
}

}  // namespace

extern "C" int vyr_config_get(FILE* file, char* line) {
  if (file == nullptr || line == nullptr) return 1;
  while (read_line(file, line)) {
    if (line[0] != '#' && !is_blank(line)) return 0;
  }
  line[0] = '\0';
  return 1;
}
