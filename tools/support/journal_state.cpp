/*
 * Classifies a key file's journal from its header and words the result for the tools. The key file
 * is opened first because its identity is needed twice: to open the journal under the library's
 * rule and to match a committed change to its key file.
 */
#include "tools/support/journal_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "btree/journal_format.h"
#include "platform/side_file.h"

namespace xoltool {

JournalState journal_state(const std::string& key_path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const int key_fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (key_fd < 0) return {"unreadable", "the key file: " + std::string(std::strerror(errno))};
  xol::platform::FileIdentity key;
  const bool known = xol::platform::file_identity(key_fd, &key);
  ::close(key_fd);
  if (!known) return {"unreadable", "the key file: " + std::string(std::strerror(errno))};
  // Opened as the library opens it, read-only and never made: the same
  // rule decides whether it is trusted.
  std::string why;
  const int fd = xol::platform::open_side_file(key_path + xol::btree::kJournalSuffix, false, false,
                                               key, xol::btree::kJournalSize, nullptr, nullptr,
                                               &why);
  if (fd < 0) {
    if (errno == ENOENT) return {"none", ""};
    if (errno == EPERM) return {"untrusted", why};
    return {"unreadable", std::strerror(errno)};
  }
  xol::btree::JournalHeader header{};
  const ssize_t n = ::pread(fd, &header, sizeof header, 0);
  // Kept before the descriptor is closed, which may change errno.
  const int read_error = errno;
  xol::platform::close_descriptor(fd);
  if (n < 0) return {"unreadable", std::strerror(read_error)};
  // A short read, including 0 bytes from an empty file, is refused before any header field is
  // looked at.
  if (n != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.magic, xol::btree::kJournalMagic, sizeof header.magic) != 0 ||
      header.version != xol::btree::kJournalVersion)
    return {"untrusted", "not a journal of this version"};
  // An idle journal holds no change to apply, so it is reported without comparing key files.
  if (header.state != xol::btree::kJournalCommitted) return {"idle", ""};
  // A committed change of a key file since replaced is never applied.
  if (header.key_inode != key.inode || header.key_device != key.device)
    return {"untrusted", "its change is of another key file"};
  return {"committed", ""};
}

std::string journal_text(const JournalState& journal) {
  return journal.reason.empty() ? journal.state : journal.state + ": " + journal.reason;
}

}  // namespace xoltool
