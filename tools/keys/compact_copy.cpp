/*
 * Builds a key file with full nodes from records already in memory and, for a copy, renames it
 * into place. write_compacted hands the records to the library's builder and draws the progress;
 * write_compacted_copy runs it on the temporary file that FileRewrite opens beside the
 * destination. errno carries the reason of a failure between them, so it is cleared before the
 * steps that may set it.
 */
#include "tools/keys/compact_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "btree/compact.h"
#include "platform/file_io.h"
#include "tools/support/tool_support.h"

namespace xoltool {

bool write_compacted(int fd, const std::vector<KeyRecord>& records) {
  const bool progress = progress_wanted();
  const auto total = records.size();
  std::size_t drawn = 0;
  errno = 0;
  const bool built = xol::btree::build_key_file(fd, records, [&](std::int64_t placed) {
    const auto done = static_cast<std::size_t>(placed);
    // Draws about once per hundredth: with 1000 records, after at least 10 more. Below 100 records
    // total / 100 is 0, so every call draws.
    if (progress && (done - drawn >= total / 100 || done == total)) {
      draw_progress(done, total);
      drawn = done;
    }
  });
  // Kept because end_progress may change errno, which the caller turns into its message.
  const int build_error = errno;
  if (progress) end_progress();
  errno = build_error;
  return built;
}

bool write_compacted_copy(int key_fd, const std::vector<KeyRecord>& records,
                          const std::string& dest, std::string* message) {
  auto failed = [&](const std::string& what) {
    *message = errno != 0 ? what + ": " + std::strerror(errno) : what;
    return false;
  };
  errno = 0;
  xol::platform::FileRewrite copy(dest.c_str());
  if (copy.fd() < 0) return failed("cannot create the copy beside " + dest);
  // Every member of the key file's group may read the copy, and restore it.
  xol::platform::take_access_of(key_fd, copy.fd());
  if (!write_compacted(copy.fd(), records))
    return failed("cannot write the copy " + copy.temporary());
  struct stat written {
  }, original{};
  const long long after = ::fstat(copy.fd(), &written) == 0 ? written.st_size : 0;
  const long long before = ::fstat(key_fd, &original) == 0 ? original.st_size : 0;
  errno = 0;
  if (!copy.commit(true)) return failed("cannot put the copy in place of " + dest);
  *message = "compacted copy done: " +
             counted(static_cast<long long>(records.size()), "record", "records") + ", " +
             bytes_text(after) + " in " + dest + " (the key file has " + bytes_text(before) + ")";
  return true;
}

}  // namespace xoltool
