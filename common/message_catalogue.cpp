// Loading and looking up the message catalogue.
//
// Damaged catalogue files are handled soundly: a pair whose text line is
// missing at the end of the file is not counted, and when the file holds
// fewer pairs than announced the count is cut to the pairs read, so the
// binary search never runs over slots that this load did not fill.
#include "common/message_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/decimal.h"
#include "common/paths.h"
#include "platform/path_length.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol {
namespace {

constexpr std::size_t kLineCapacity = 256;
constexpr std::size_t kResultCapacity = 1024;

struct MessageCatalogue {
  int count = 0;
  MessageEntry entries[kMessageSlots] = {};
  char result[kResultCapacity] = {};
} catalogue;

// The table is in descending order of code: an element whose code is larger
// than the key lies before it.
int compare_descending(const void* key, const void* element) {
  std::int32_t wanted = *static_cast<const std::int32_t*>(key);
  std::int32_t code = static_cast<const MessageEntry*>(element)->code;
  return (code > wanted) - (code < wanted);
}

// "$xol/text/<file_name>", or the empty text when the path would not fit
// (the empty text opens nothing).
void text_directory_path(const char* file_name, char* path) {
  if (!expand_logical("$xol/text/", path)) return;
  std::string full = path;
  full += file_name != nullptr ? file_name : "";
  platform::put_path(path, full);
}

void load(FILE* file) {
  char line[kLineCapacity];
  if (vyr_config_get(file, line) != 0) line[0] = '\0';
  int announced = parse_decimal(line);
  if (announced < 1 || announced > kMaxMessages) {
    catalogue.count = 0;
    std::printf("Incorrect number of Error Messages\n");
    return;
  }
  int read = 0;
  while (read < announced) {
    if (vyr_config_get(file, line) != 0) break;
    std::int32_t code = parse_decimal(line);
    if (vyr_config_get(file, line) != 0) break;  // a code without its text
    catalogue.entries[read].code = code;
    copy_text(catalogue.entries[read].text, sizeof catalogue.entries[read].text, line);
    ++read;
  }
  if (read != announced) std::printf("Number messages does not match lines in file\n");
  catalogue.count = read;
}

}  // namespace

int message_count() { return catalogue.count; }
const MessageEntry* message_entries() { return catalogue.entries; }

}  // namespace xol

extern "C" {

void xol_load_messages(void) {
  using namespace xol;
  char path[kPathCapacity];
  text_directory_path("message.txt", path);
  char native[kPathCapacity];
  vyr_win_convert_path(path, native);
  FILE* file = std::fopen(native, "r");
  if (file == nullptr) {
    catalogue.count = 0;
    std::printf("Unable to open %s\n", path);
    return;
  }
  load(file);
  std::fclose(file);
}

char* xol_get_message(int32_t code) {
  using namespace xol;
  const void* found = catalogue.count > 0 ? std::bsearch(&code, catalogue.entries, catalogue.count,
                                                         sizeof(MessageEntry), compare_descending)
                                          : nullptr;
  if (found) {
    std::snprintf(catalogue.result, sizeof catalogue.result, "%s\n",
                  static_cast<const MessageEntry*>(found)->text);
  } else {
    std::snprintf(catalogue.result, sizeof catalogue.result, "Message Code NOT Found:  %d\n", code);
  }
  return catalogue.result;
}

void xol_output_message(const char* file_name) {
  using namespace xol;
  char path[kPathCapacity];
  text_directory_path(file_name, path);
  int fd = vyr_openf(path, 0, 0);
  if (fd < 0) {
    std::printf("WARNING:  Text file does not exist:  %s\n", path);
    return;
  }
  char chunk[255];
  int n;
  do {
    n = vyr_readf(fd, chunk, sizeof chunk);
    if (n > 0) std::fwrite(chunk, 1, static_cast<std::size_t>(n), stdout);
  } while (n == static_cast<int>(sizeof chunk));
  vyr_closef(fd);
}

}  // extern "C"
