// The message log "$TALX_REPOSITORY_DAT/message.log": one line per call,
// "<date> <origin> <code, 8 columns> <text>\n", written with a single
// append-mode write so that lines of concurrent processes never interleave.
// A line longer than 255 characters is cut and still ends with its newline.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "common/paths.h"
#include "platform/file_io.h"
#include "vyr.h"
#include "xolsys.h"

extern "C" void xol_print_message(const char* origin, int32_t code, const char* text) {
  constexpr std::size_t kLineCapacity = 256;
  Timestamp now;
  vyr_get_time(&now);
  std::int32_t seconds = now.seconds;
  char line[kLineCapacity];
  int n = std::snprintf(line, sizeof line, "%s %s %8d %s\n", vyr_date_to_str(&seconds),
                        origin ? origin : "", code, text ? text : "");
  if (n < 0) return;
  std::size_t length = static_cast<std::size_t>(n);
  if (length >= sizeof line) {
    length = sizeof line - 1;
    line[length - 1] = '\n';
  }
  const char* logical = "$TALX_REPOSITORY_DAT/message.log";
  char native[xol::kPathCapacity];
  if (!xol::native_path(logical, native)) return;  // too long: refused, never cut
  // Never through a symlink planted under the log's name.
  int fd = xol::platform::file_open(native, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                    0644);
  if (fd < 0) return;
  xol::platform::make_owner_writable(fd);
  (void)vyr_writef(fd, line, static_cast<int>(length));
  vyr_closef(fd);
}
