#include "tools/keys/key_file_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btree/compact.h"
#include "tools/keys/key_records.h"
#include "tools/keys/key_stat.h"
#include "tools/keys/key_verify.h"
#include "tools/support/journal_state.h"
#include "vyr.h"

namespace xoltool {
namespace {

// A key file given by name that is a folder or no file at all is said to
// be one: the checker would only find no tree in it.
void refuse_if_not_a_file(KeyFileTarget& target) {
  struct stat st {};
  if (::stat(target.path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  std::string text = target.path +
                     (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file") +
                     ", not a key file";
  std::string inside = target.path;
  if (!inside.empty() && inside.back() != '/') inside += '/';
  inside += "keys.dat";
  struct stat key {};
  if (S_ISDIR(st.st_mode) && ::stat(inside.c_str(), &key) == 0 && S_ISREG(key.st_mode))
    text += " (its key file is " + inside + ")";
  target.release_and_fail(text);
}

}  // namespace

int check_or_dump(KeyFileTarget& target, const KeyFileTask& task) {
  using Kind = KeyFileTask::Kind;
  const bool given_file = !task.file.empty();
  refuse_if_not_a_file(target);
  // The journal as it was found, before the check reads through it.
  const JournalState journal =
      task.kind == Kind::kStat ? journal_state(target.path) : JournalState{};
  const bool read_only = given_file || task.kind == Kind::kStat;
  int fd = read_only ? -1 : vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  const bool writable = fd >= 0;
  if (!writable) fd = vyr_openf(target.path.c_str(), 0, 0);
  if (fd < 0)
    target.release_and_fail("cannot open the key file " + target.path + ": " +
                            std::strerror(errno));
  target.lock();
  const bool dump = task.kind == Kind::kDump;
  std::vector<KeyRecord> records;
  xol::btree::KeyFileReport report = checked(fd, writable, dump ? &records : nullptr);
  vyr_closef(fd);
  target.release();
  if (report.recovered && dump) {
    warn("completed a change that a stopped process left unfinished");
  }
  if (task.kind == Kind::kCheck) return report_verdict(target.path, report, task.json);
  if (!report.ok) fail(kExitFailure, "key file " + target.path + " is damaged: " + report.problem);
  if (dump) {
    for (const auto& record : records) {
      if (!task.range.takes(record)) continue;
      std::printf("%s\n", format_key(record).c_str());
      check_output();
    }
    // The key file itself is sound; its journal is not usable.
    if (!report.journal.empty()) fail(kExitFailure, report.journal);
  } else {
    print_key_stat(target.path, report, xol::btree::compacted_file_size(report.records), journal,
                   task.json);
  }
  return kExitOk;
}

}  // namespace xoltool
