/*
 * Writes a copy of a key file, either live, block by block, or compacted from records held in
 * memory. Both entry points try to open the file for writing and fall back to reading; which open
 * succeeded decides whether a change waiting in the journal can be completed. The live copy hands
 * settle_journal to backup_key_file as a callback, while the compacted one locks the target,
 * reads, releases and only then writes.
 */
#include "tools/keys/key_backup_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btree/journal_format.h"
#include "btree/operation.h"
#include "platform/last_reason.h"
#include "tools/keys/compact_copy.h"
#include "tools/keys/key_backup.h"
#include "vyr.h"

namespace xoltool {
namespace {

// A change that a killed writer committed but did not write is part of the
// file's history: the backup completes it first, as the next change would
// (under the write lock), or, with read access only, refuses.
std::string settle_journal(const std::string& path, int fd, bool writable) {
  // With no journal beside the key file no change can be waiting, so the copy may go ahead.
  if (::access((path + xol::btree::kJournalSuffix).c_str(), F_OK) != 0) return "";
  if (writable) {
    xol::btree::Operation change(fd, xol::btree::Operation::Mode::kChange);
    if (change.begin() == xol::btree::Result::kOk) return "";
    const std::string why = xol::platform::take_last_reason();
    return "a change a stopped process committed to " + path +
           " cannot be completed: " + (why.empty() ? "its journal cannot be used" : why);
  }
  xol::btree::Operation read(fd, xol::btree::Operation::Mode::kRead);
  read.begin();
  // A journal may exist with no change waiting in it. Only a read that has to go through it shows
  // that the key file's own bytes lack a committed change, which a copy of them would lack too.
  if (!read.reading_through_journal()) return "";
  return "a change a stopped process committed to " + path +
         " is not written yet; back it up as an account that may write the key file, "
         "which completes the change first";
}

}  // namespace

int back_up_key_file(KeyFileTarget& target, const std::string& dest, int pause_ms) {
  int fd = vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  const bool writable = fd >= 0;
  if (!writable) fd = vyr_openf(target.path.c_str(), 0, 0);
  if (fd < 0)
    target.release_and_fail("cannot open the key file " + target.path + ": " +
                            std::strerror(errno));
  BackupRequest request;
  request.view = &target.context.repositories[target.rep];
  request.rep = target.rep;
  request.file_set = target.context.arc;
  request.key_fd = fd;
  request.writable = writable;
  request.dest = dest;
  request.pause_ms = pause_ms;
  const std::string path = target.path;
  // Captures path by reference, which holds because the request is used only inside this function,
  // while path is alive.
  request.settle = [&path](int key_fd, bool can_write) {
    return settle_journal(path, key_fd, can_write);
  };
  std::string message;
  const bool done = backup_key_file(request, &message);
  vyr_closef(fd);
  if (!done) target.release_and_fail("backup of " + path + " failed: " + message);
  target.release();
  std::printf("%s\n", message.c_str());
  return kExitOk;
}

int back_up_compacted(KeyFileTarget& target, const std::string& given) {
  int fd = vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  const bool writable = fd >= 0;
  if (!writable) fd = vyr_openf(target.path.c_str(), 0, 0);
  if (fd < 0)
    target.release_and_fail(with_reason("cannot open the key file " + target.path, errno));
  std::string message;
  // Settled before the lock is taken, so a DEST that is refused fails without the records being
  // read.
  const std::string dest = backup_destination(target.context.repositories[target.rep],
                                              target.context.arc, given, &message);
  if (dest.empty()) {
    vyr_closef(fd);
    target.release_and_fail("backup of " + target.path + " failed: " + message);
  }
  target.lock(kModuleBackup);
  std::vector<KeyRecord> records;
  const xol::btree::KeyFileReport report = checked(fd, writable, &records);
  // The records are in memory now, so the lock need not last through the writing. Failures from
  // here on use fail(), as the target is already released.
  target.release();
  if (!report.ok || !report.journal.empty()) {
    vyr_closef(fd);
    fail(kExitFailure, !report.ok ? "key file " + target.path + " is damaged: " + report.problem
                                  : report.journal);
  }
  const bool done = write_compacted_copy(fd, records, dest, &message);
  vyr_closef(fd);
  if (!done) fail(kExitFailure, "backup of " + target.path + " failed: " + message);
  std::printf("%s\n", message.c_str());
  return kExitOk;
}

}  // namespace xoltool
