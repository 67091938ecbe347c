// xolkeycheck: checks the key file of one file set with the library's
// key-file checker, lists its records, rebuilds it compactly or puts a copy
// back.  xolkey's verify, dump, compact and restore commands run this program.
//
//   xolkeycheck -a N [-r R] [--json]          check; "ok: ..." or the first problem
//   xolkeycheck -a N [-r R] --dump [--iso] [--id ID] [--from TIME] [--to TIME]
//                                             the records in key order, as CSV
//   xolkeycheck -a N [-r R] --compact         rebuild with full nodes
//   xolkeycheck -a N [-r R] --restore SOURCE  replace with a checked copy
//   xolkeycheck -a N [-r R] --backup DEST [--pause-ms=N]
//                                             copy it while writers go on
//   xolkeycheck -a N [-r R] --backup DEST --compact
//                                             a copy written compacted
//   xolkeycheck -a N [-r R] --stat [--json]   levels, nodes, fill, sizes, journal
//   xolkeycheck --file PATH [--dump|--stat]   any key file, a backup copy too
//
// A check that finds keys stored more than once lists them and exits 3: the
// tree is sound, but the historian expects one record per key.  --file reads
// the file as it is, with a read lock and read access only: it completes no
// unfinished change and makes no journal.  Run as "xolkey" (xolkey's
// commands exec it under that name), its messages name xolkey.
//
// It reads under the repository's archives lock and the file's write lock,
// so that it can first complete a change a killed process left (and says
// so); with read access only it reads such a change through its journal.
// --compact and --restore replace the file, so they run only when no other
// process has it open; they find it in the live image, or in config.dat when
// no server runs.  The checker and the tree builder are internal to the
// library, so this program links the library's objects statically: it is a
// whole process of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btree/checker.h"
#include "btree/compact.h"
#include "btree/journal_format.h"
#include "btree/operation.h"
#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "tools/keys/compact_copy.h"
#include "tools/keys/key_backup.h"
#include "tools/keys/key_dump.h"
#include "tools/keys/key_records.h"
#include "tools/keys/key_replace.h"
#include "tools/keys/key_stat.h"
#include "tools/keys/key_verify.h"
#include "tools/support/instance_state.h"
#include "tools/support/journal_state.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

// What the lock metrics show this program doing under the archives lock.
constexpr ModuleId kModuleCheck = 1061;    // archive_check
constexpr ModuleId kModuleBackup = 1064;   // xol_backup
constexpr ModuleId kModuleRestore = 1067;  // xol_restore

enum class Task { kCheck, kDump, kCompact, kRestore, kBackup, kStat };

// "text: the system's reason" for the errno a failed call left (text alone
// when it left none).
std::string with_reason(const std::string& text, int error) {
  return error != 0 ? text + ": " + std::strerror(error) : text;
}

// The key file and, while it is held, the repository's archives lock.
struct Target {
  AttachContext context;
  bool attached = false;
  int32_t rep = -1;
  std::string path;  // native
  bool archives_locked = false;
  // The new file of a compaction or restore until it is put in place; a
  // failure removes it.
  std::unique_ptr<xol::platform::FileRewrite> rewrite;

  void lock(ModuleId module = kModuleCheck) {
    if (!attached) return;
    StatusCode status = xolsys_lock_archives2(rep, module);
    if (status != 0) release_and_fail("archives lock: " + status_text(status));
    archives_locked = true;
  }
  void release() {
    rewrite.reset();
    if (archives_locked) xolsys_unlock_archives(rep);
    archives_locked = false;
    if (attached) detach(&context);
    attached = false;
  }
  [[noreturn]] void release_and_fail(const std::string& text) {
    release();
    fail(kExitFailure, text);
  }
};

// The file set's key file from the configuration file, for a server that
// does not run: -r names the repository, else the first one.
void locate_in_config(const SplitArgs& args, Target* target) {
  const StandardOptions given = check_options(args, standard_options(kOptionOptional, kOptionRequired));
  if (::access(vyr_get_logical("$TALX_REPOSITORY_DAT/config.dat"), F_OK) != 0)
    fail(kExitFailure, "no server runs for instance '" + instance_name() +
                           "' and there is no config.dat to find the key file in");
  TuneRecord tune{};
  ConfigData config{};
  xol_load_tune_data(&tune);
  if (StatusCode status = xol_load_config_data(&tune, &config); status != 0)
    fail(kExitFailure, "cannot load config.dat: " + status_text(status));
  int32_t rep = given.repository.empty() ? 0 : -1;
  for (int32_t r = 0; r < config.number_reps && rep < 0; ++r)
    if (field_text(config.reps[r].record.name, sizeof config.reps[r].record.name) ==
        given.repository)
      rep = r;
  std::string problem;
  if (rep < 0 || rep >= config.number_reps) {
    problem = "no repository '" + given.repository + "' in config.dat";
  } else if (given.file_set > config.reps[rep].record.number_arcs) {
    problem = "repository has " + std::to_string(config.reps[rep].record.number_arcs) +
              " file sets, not " + std::to_string(given.file_set);
  } else {
    target->path = native_path(key_file_path(config.reps[rep].file_sets[given.file_set - 1]));
  }
  xol_free_config_data(&config);
  if (!problem.empty()) fail(rep < 0 ? kExitNoRepository : kExitFailure, problem);
}

void locate(const SplitArgs& args, bool server_optional, Target* target) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRequired);
  if (server_optional) {
    AttachContext probe{};
    if (xol_internal_open(&probe) != 0) {
      locate_in_config(args, target);
      return;
    }
    xol_internal_close(probe.image, &probe);
  }
  attach(args, &target->context, accepted);
  target->attached = true;
  target->rep = target->context.rep;
  target->path = native_path(
      key_file_path(read_file_set(target->context.repositories[target->rep], target->context.arc)));
}

// Refuses to replace a key file another process has open, naming them.
void refuse_if_open(Target& target) {
  const std::string holders = key_file_holders(target.path);
  if (holders.empty()) return;
  target.release_and_fail("the key file " + target.path + " is open in " + holders +
                          ": stop them first");
}

// Checks (completing an unfinished change first when it can) and returns
// the report, with the records when asked.
xol::btree::KeyFileReport checked(int fd, bool writable, std::vector<KeyRecord>* records) {
  const bool locked = (writable ? vyr_lockf_write(fd) : vyr_lockf_read(fd)) == 0;
  xol::btree::KeyFileReport report;
  if (locked) {
    report = xol::btree::check_key_file(fd, records, writable);
    vyr_unlockf(fd);
  } else {
    report.problem = "cannot lock it";
  }
  return report;
}

// Puts the new file in place of the key file and removes the old file's
// journal, which names the old file and would never be applied to the new.
void replace(Target& target) {
  errno = 0;
  if (!replace_key_file(*target.rewrite, target.path))
    target.release_and_fail(with_reason("cannot put the new file in place of " + target.path, errno));
}

int compact(Target& target) {
  refuse_if_open(target);
  target.lock();
  int fd = vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  if (fd < 0) target.release_and_fail(with_reason("cannot open the key file " + target.path, errno));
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

// The checks of a copy to restore: sound, and no change of it waiting in a
// journal.
void refuse_unsound_copy(Target& target, const std::string& source,
                         const xol::btree::KeyFileReport& report) {
  if (!report.ok)
    target.release_and_fail("the copy " + source + " is not a sound key file: " + report.problem);
  if (report.pending)
    target.release_and_fail("the copy " + source + " holds an unfinished change: verify it first");
}

int restore(Target& target, const std::string& source) {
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
  bool copied = rewrite.fd() >= 0 && (old < 0 || keep_key_file_owner(old, rewrite.fd(), target.path));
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

// A change that a killed writer committed but did not write is part of the
// file's history: the backup completes it first, as the next change would
// (under the write lock), or, with read access only, refuses.
std::string settle_journal(const std::string& path, int fd, bool writable) {
  if (::access((path + xol::btree::kJournalSuffix).c_str(), F_OK) != 0) return "";
  if (writable) {
    xol::btree::Operation change(fd, xol::btree::Operation::Mode::kChange);
    if (change.begin() == xol::btree::Result::kOk) return "";
    const std::string why = xol::platform::take_last_reason();
    return "a change a stopped process committed to " + path + " cannot be completed: " +
           (why.empty() ? "its journal cannot be used" : why);
  }
  xol::btree::Operation read(fd, xol::btree::Operation::Mode::kRead);
  read.begin();
  if (!read.reading_through_journal()) return "";
  return "a change a stopped process committed to " + path +
         " is not written yet; back it up as an account that may write the key file, "
         "which completes the change first";
}

int backup(Target& target, const std::string& dest, int pause_ms) {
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

// A key file given by name that is a folder or no file at all is said to
// be one: the checker would only find no tree in it.
void refuse_if_not_a_file(Target& target) {
  struct stat st {};
  if (::stat(target.path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  std::string text = target.path + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file") +
                     ", not a key file";
  std::string inside = target.path;
  if (!inside.empty() && inside.back() != '/') inside += '/';
  inside += "keys.dat";
  struct stat key {};
  if (S_ISDIR(st.st_mode) && ::stat(inside.c_str(), &key) == 0 && S_ISREG(key.st_mode))
    text += " (its key file is " + inside + ")";
  target.release_and_fail(text);
}

// Checks, dumps or describes the key file.  An attached check or dump of a
// writable file first completes a change a stopped process left; stat,
// --file and a file open for reading only read through it.
int check_or_dump(Target& target, Task task, bool given_file, bool json, const DumpRange& range) {
  refuse_if_not_a_file(target);
  // The journal as it was found, before the check reads through it.
  const JournalState journal = journal_state(target.path);
  const bool read_only = given_file || task == Task::kStat;
  int fd = read_only ? -1 : vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  const bool writable = fd >= 0;
  if (!writable) fd = vyr_openf(target.path.c_str(), 0, 0);
  if (fd < 0)
    target.release_and_fail("cannot open the key file " + target.path + ": " +
                            std::strerror(errno));
  target.lock();
  const bool dump = task == Task::kDump;
  std::vector<KeyRecord> records;
  xol::btree::KeyFileReport report = checked(fd, writable, dump ? &records : nullptr);
  vyr_closef(fd);
  target.release();
  if (report.recovered && dump) {
    warn("completed a change that a stopped process left unfinished");
  }
  if (task == Task::kCheck) return report_verdict(target.path, report, json);
  if (!report.ok) fail(kExitFailure, "key file " + target.path + " is damaged: " + report.problem);
  if (dump) {
    for (const auto& record : records) {
      if (!range.takes(record)) continue;
      std::printf("%s\n", format_key(record).c_str());
      check_output();
    }
    // The key file itself is sound; its journal is not usable.
    if (!report.journal.empty()) fail(kExitFailure, report.journal);
  } else {
    print_key_stat(target.path, report, xol::btree::compacted_file_size(report.records), journal,
                   json);
  }
  return kExitOk;
}

// backup --compact: the records read under the key file's lock (a change a
// stopped process left completed first when the file may be written, else
// read through its journal), then written compacted with no lock held.
int backup_compacted(Target& target, const std::string& given) {
  int fd = vyr_openf(target.path.c_str(), VYR_O_RDWR, 0);
  const bool writable = fd >= 0;
  if (!writable) fd = vyr_openf(target.path.c_str(), 0, 0);
  if (fd < 0)
    target.release_and_fail(with_reason("cannot open the key file " + target.path, errno));
  std::string message;
  const std::string dest = backup_destination(target.context.repositories[target.rep],
                                              target.context.arc, given, &message);
  if (dest.empty()) {
    vyr_closef(fd);
    target.release_and_fail("backup of " + target.path + " failed: " + message);
  }
  target.lock(kModuleBackup);
  std::vector<KeyRecord> records;
  const xol::btree::KeyFileReport report = checked(fd, writable, &records);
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

}  // namespace

int main(int argc, char** argv) {
  // xolkey runs this program under its own name for its commands.
  const std::string called = argc > 0 ? std::string(argv[0]) : "";
  const bool as_xolkey = called.substr(called.rfind('/') + 1) == "xolkey";
  init(argc, argv, as_xolkey ? "xolkey" : "xolkeycheck", as_xolkey ? "xolkey.txt" : "xolkeycheck.txt");
  SplitArgs args = split_args(argc, argv);
  Task task = Task::kCheck;
  std::string source;
  std::string file;
  bool json = false;
  bool compacted = false;
  DumpRange range;
  int32_t pause_ms = 0;
  for (std::size_t i = 0; i < args.words.size(); ++i) {
    const std::string& word = args.words[i];
    if (word == "--dump") {
      task = Task::kDump;
    } else if (word == "--iso") {
      use_iso_times(true);
    } else if (word == "--json") {
      json = true;
    } else if (word == "--stat") {
      task = Task::kStat;
    } else if (word == "--compact") {
      compacted = true;
    } else if (word == "--progress") {
      force_progress();
    } else if ((word == "--id" || word == "--from" || word == "--to") && i + 1 < args.words.size()) {
      std::string error;
      if (!set_dump_bound(word, args.words[++i], &range, &error)) usage_error(error);
    } else if (word == "--restore" && i + 1 < args.words.size()) {
      task = Task::kRestore;
      source = args.words[++i];
    } else if (word == "--file" && i + 1 < args.words.size()) {
      file = args.words[++i];
    } else if (word == "--backup" && i + 1 < args.words.size()) {
      task = Task::kBackup;
      source = args.words[++i];  // empty: the backup folder's standard name
    } else if (word.rfind("--pause-ms=", 0) == 0 &&
               parse_int32(word.substr(11), &pause_ms) && pause_ms >= 0 && pause_ms <= 60000) {
      // the backup's pause between blocks
    } else {
      usage_error("unexpected argument '" + word + "'");
    }
  }
  // --compact alone rebuilds the file; with --backup it writes the copy so.
  if (compacted && task == Task::kCheck) task = Task::kCompact;
  if (compacted && task != Task::kCompact && task != Task::kBackup)
    usage_error("--compact goes alone or with --backup");
  if (json && task != Task::kStat && task != Task::kCheck)
    usage_error("--json belongs to the check and stat");
  if (pause_ms > 0 && (task != Task::kBackup || compacted))
    usage_error("--pause-ms belongs to backup, and not with --compact");
  if (!range.everything() && task != Task::kDump) usage_error("--id, --from and --to belong to dump");
  Target target;
  if (!file.empty()) {
    if (task != Task::kCheck && task != Task::kDump && task != Task::kStat)
      usage_error("--file reads a key file; backup, compact and restore work on a file set's");
    if (args.standard.size() > 1) usage_error("--file takes no -a or -r: it names the file");
    target.path = file;
    return check_or_dump(target, task, true, json, range);
  }
  locate(args, task == Task::kCompact || task == Task::kRestore, &target);
  switch (task) {
    case Task::kCompact:
      return compact(target);
    case Task::kRestore:
      return restore(target, source);
    case Task::kBackup:
      return compacted ? backup_compacted(target, source) : backup(target, source, pause_ms);
    default:
      return check_or_dump(target, task, false, json, range);
  }
}
