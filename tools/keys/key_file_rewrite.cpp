#include "tools/keys/key_file_rewrite.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "btree/checker.h"
#include "btree/journal_format.h"
#include "tools/keys/compact_copy.h"
#include "tools/keys/key_replace.h"
#include "vyr.h"

namespace xoltool {
namespace {

// Puts the new file in place of the key file and removes the old file's
// journal, which names the old file and would never be applied to the new.
void replace(KeyFileTarget& target) {
  errno = 0;
  if (!replace_key_file(*target.rewrite, target.path))
    target.release_and_fail(
        with_reason("cannot put the new file in place of " + target.path, errno));
}

// The checks of a copy to restore: sound, and no change of it waiting in a
// journal.
void refuse_unsound_copy(KeyFileTarget& target, const std::string& source,
                         const xol::btree::KeyFileReport& report) {
  if (!report.ok)
    target.release_and_fail("the copy " + source + " is not a sound key file: " + report.problem);
  if (report.pending)
    target.release_and_fail("the copy " + source + " holds an unfinished change: verify it first");
}

}  // namespace

int compact_key_file(KeyFileTarget& target) {
  refuse_if_open(target);
  target.lock();
  int fd = vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  if (fd < 0)
    target.release_and_fail(with_reason("cannot open the key file " + target.path, errno));
  // The write lock is held until the new file is in place: the records
  // read are the records written.
  if (vyr_lockf_write(fd) != 0) {
    const int error = errno;
    vyr_closef(fd);
    target.release_and_fail(with_reason("cannot lock the key file " + target.path, error));
  }
  std::vector<KeyRecord> records;
  xol::btree::KeyFileReport report = xol::btree::check_key_file(fd, &records, true);
  const long long before = vyr_lseek64(fd, 0, 0, 2);
  if (!report.ok) {
    vyr_closef(fd);
    target.release_and_fail("key file " + target.path + " is damaged: " + report.problem);
  }
  errno = 0;
  target.rewrite = std::make_unique<xol::platform::FileRewrite>(target.path.c_str());
  xol::platform::FileRewrite& rewrite = *target.rewrite;
  if (rewrite.fd() < 0 || !keep_key_file_owner(fd, rewrite.fd(), target.path)) {
    const int error = errno;
    vyr_closef(fd);
    target.release_and_fail(with_reason("cannot make a new file beside " + target.path, error));
  }
  const auto total = records.size();
  const bool built = write_compacted(rewrite.fd(), records);
  const int build_error = errno;
  const long long after = ::lseek(rewrite.fd(), 0, SEEK_END);
  // Another process may have opened it while the tree was written.
  refuse_if_open(target);
  if (!built) {
    vyr_closef(fd);
    target.release_and_fail(
        with_reason("cannot write the new key file beside " + target.path, build_error));
  }
  replace(target);
  vyr_closef(fd);
  target.release();
  std::printf("compacted %s: %zu records, %s before, %s after\n", target.path.c_str(), total,
              bytes_text(before).c_str(), bytes_text(after).c_str());
  return kExitOk;
}

int restore_key_file(KeyFileTarget& target, const std::string& source) {
  int from = vyr_openf(source.c_str(), 0, 0);
  if (from < 0)
    target.release_and_fail("cannot open the copy " + source + ": " + std::strerror(errno));
  // A copy with a journal of its own is checked through it; any other copy
  // is checked once its bytes are in the new file, so that no journal is
  // made beside it (and what is checked is what is put in place).
  const bool has_journal = ::access((source + xol::btree::kJournalSuffix).c_str(), F_OK) == 0;
  xol::btree::KeyFileReport report;
  if (has_journal) {
    report = checked(from, false, nullptr);
    if (!report.ok || report.pending) vyr_closef(from);
    refuse_unsound_copy(target, source, report);
  }
  const bool exists = ::access(target.path.c_str(), F_OK) == 0;
  if (exists) refuse_if_open(target);
  target.lock(kModuleRestore);
  int old = exists ? vyr_openf(target.path.c_str(), VYR_O_RDWR, 0) : -1;
  if (old >= 0 && vyr_lockf_write(old) != 0) {
    const int error = errno;
    vyr_closef(old);
    vyr_closef(from);
    target.release_and_fail(with_reason("cannot lock the key file " + target.path, error));
  }
  errno = 0;
  target.rewrite = std::make_unique<xol::platform::FileRewrite>(target.path.c_str());
  xol::platform::FileRewrite& rewrite = *target.rewrite;
  bool copied =
      rewrite.fd() >= 0 && (old < 0 || keep_key_file_owner(old, rewrite.fd(), target.path));
  std::vector<char> buffer(1 << 20);
  for (std::int64_t at = 0; copied;) {
    const long n = xol::platform::file_pread(from, buffer.data(), buffer.size(), at);
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied = xol::platform::file_pwrite(rewrite.fd(), buffer.data(), static_cast<std::size_t>(n),
                                        at) == n;
    at += n;
  }
  const int copy_error = copied ? 0 : errno;
  vyr_closef(from);
  if (copied) refuse_if_open(target);
  if (!copied) {
    if (old >= 0) vyr_closef(old);
    target.release_and_fail(
        with_reason("cannot copy " + source + " beside " + target.path, copy_error));
  }
  if (!has_journal) {
    const std::string new_file = rewrite.temporary();
    report = checked(rewrite.fd(), false, nullptr);
    ::unlink((new_file + xol::btree::kJournalSuffix).c_str());
    if (!report.ok && old >= 0) vyr_closef(old);
    refuse_unsound_copy(target, source, report);
  }
  replace(target);
  if (old >= 0) vyr_closef(old);
  target.release();
  std::printf("restored %s from %s: %lld records\n", target.path.c_str(), source.c_str(),
              static_cast<long long>(report.records));
  return kExitOk;
}

}  // namespace xoltool
