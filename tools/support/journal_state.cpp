#include "tools/support/journal_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "btree/journal_format.h"

namespace xoltool {

JournalState journal_state(const std::string& key_path) {
  const std::string path = key_path + xol::btree::kJournalSuffix;
  struct stat key {}, side {};
  if (::lstat(path.c_str(), &side) != 0) {
    if (errno == ENOENT) return {"none", ""};
    return {"unreadable", std::strerror(errno)};
  }
  if (::stat(key_path.c_str(), &key) != 0)
    return {"unreadable", "the key file: " + std::string(std::strerror(errno))};
  if (!S_ISREG(side.st_mode)) return {"untrusted", "not a plain file"};
  if (side.st_nlink != 1) return {"untrusted", "it has " + std::to_string(side.st_nlink) + " names"};
  const bool same_group = side.st_gid == key.st_gid;
  const bool owner_may = side.st_uid == key.st_uid || side.st_uid == 0 ||
                         (same_group && (key.st_mode & S_IWGRP) != 0);
  if (!owner_may)
    return {"untrusted",
            "owned by uid " + std::to_string(side.st_uid) + ", who may not write the key file"};
  if ((side.st_mode & S_IWOTH) != 0) return {"untrusted", "writable by every account"};
  if ((side.st_mode & S_IWGRP) != 0 && !same_group)
    return {"untrusted", "writable by group " + std::to_string(side.st_gid) + ", not the key file's"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {"unreadable", std::strerror(errno)};
  xol::btree::JournalHeader header{};
  const ssize_t n = ::pread(fd, &header, sizeof header, 0);
  const int read_error = errno;
  ::close(fd);
  if (n < 0) return {"unreadable", std::strerror(read_error)};
  if (n != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.magic, xol::btree::kJournalMagic, sizeof header.magic) != 0)
    return {"untrusted", "not a journal of this system"};
  if (header.version != xol::btree::kJournalVersion)
    return {"untrusted", "journal version " + std::to_string(header.version)};
  if (header.state != xol::btree::kJournalCommitted) return {"idle", ""};
  // A committed change of a key file since replaced is never applied.
  if (header.key_inode != key.st_ino) return {"untrusted", "its change is of another key file"};
  return {"committed", ""};
}

std::string journal_text(const JournalState& journal) {
  return journal.reason.empty() ? journal.state : journal.state + ": " + journal.reason;
}

}  // namespace xoltool
