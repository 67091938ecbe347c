// xolkey: the key file of one file set (-a N, of the repository -r NAME or
// the default one).  Every operation runs under the repository's archives
// lock, so concurrent tools and the lock metrics see it.
//
//   insert ID START [END [AUX1 AUX2 AUX3 AUX4]]
//   search ID TIME          time search: outcome and record
//   search - TIME           the same for every id on standard input
//   last ID                 the point's newest record
//   update ID START END [AUX3 AUX4]
//   delete ID START
//   load [FILE] [--rebuild] CSV records from FILE or standard input
//   batch                   operations (insert, search, ...) from standard input
//   dump, verify, stat, backup, restore, compact
//                           the key file as a whole: the key-file commands
//                           xolkeycheck runs too (key_file_commands.h)
//
// An insert refuses a key (point id and start) the file holds already,
// checked under the same hold of the write lock as the insert.  Input is
// read as it comes, a line at a time, so a load of any length runs in the
// same memory; a load into a key file that holds no record (or with
// --rebuild) writes the file anew from the bottom up instead
// (tools/keys/key_load.h).  While a backup of the file set runs, every change here also
// reaches the copy (the library's copy hook).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "btree/key_lookup.h"
#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "tools/keys/key_backup.h"
#include "tools/keys/key_file_commands.h"
#include "tools/keys/key_input.h"
#include "tools/keys/key_load.h"
#include "tools/keys/key_records.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

constexpr ModuleId kModuleInsert = 1043;  // store_event
constexpr ModuleId kModuleSearch = 1049;  // xol_find_arc_rec
constexpr ModuleId kModuleLast = 1046;    // xol_find_last_arc_rec
constexpr ModuleId kModuleUpdate = 1024;  // shift_archive
constexpr ModuleId kModuleDelete = 1040;  // remove_old_cache
constexpr std::size_t kBatch = 64;

// The command-line switches of xolkey's own.
struct Switches {
  bool stay = false;              // stay attached after the work
  bool allow_duplicates = false;  // insert a key the file holds already
  bool skip_existing = false;     // load: pass over keys the file holds
  bool rebuild = false;           // load: write the file anew with its records
  bool stop_at_failure = false;   // load: no change after one that failed
};

const char* outcome_name(int outcome) {
  switch (outcome) {
    case SEARCH_NO_RECORD:
      return "no-record";
    case SEARCH_BEFORE:
      return "before";
    case SEARCH_FOUND:
      return "found";
    case SEARCH_AFTER:
      return "after";
    case SEARCH_AFTER_LAST:
      return "after-last";
    default:
      return "read-failed";
  }
}

// The attached tool with its key file open.
struct Session {
  AttachContext context;
  int32_t rep = -1;
  std::string path;
  int fd = -1;
  bool opened_for_writing = false;
  BackupFollower follower;  // the running backup's copy, while one runs

  RepositoryView& view() { return context.repositories[rep]; }

  void close() {
    follower.stop();
    if (fd >= 0) vyr_closef(fd);
    fd = -1;
    detach(&context);
  }
  [[noreturn]] void fail_with(const std::string& text) {
    close();
    fail(kExitFailure, text);
  }
  void lock(ModuleId module) {
    StatusCode status = xolsys_lock_archives2(rep, module);
    if (status != 0) fail_with("archives lock: " + status_text(status));
  }
  void unlock() { xolsys_unlock_archives(rep); }

  // Takes the key file's read or write lock (the archives lock held).  A key
  // file replaced (a compaction or restore renamed a new one over it) or
  // removed while this process had it open is opened again by its name:
  // changes go into the file the name has now, never into one nobody will
  // read, and searches read it.  False when the lock cannot be had.
  bool lock_current_file(bool write) {
    for (;;) {
      if ((write ? vyr_lockf_write(fd) : vyr_lockf_read(fd)) != 0) return false;
      struct stat held {}, named {};
      const std::string native = native_path(path);
      if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(native.c_str(), &named) == 0 &&
          named.st_ino == held.st_ino && named.st_dev == held.st_dev)
        return true;
      vyr_unlockf(fd);
      follower.stop();
      vyr_closef(fd);
      fd = vyr_openf(path.c_str(), opened_for_writing ? VYR_O_RDWR : 0, 0);
      if (fd < 0) {
        const int error = errno;
        unlock();
        fail_with("the key file " + native + " was removed while in use: " +
                  std::strerror(error));
      }
    }
  }

  // Holds the archives lock and the key file's write lock for a run of
  // changes; false, with errno saying why, when the file lock cannot be had.
  bool begin_changes(ModuleId module) {
    lock(module);
    if (!lock_current_file(true)) {
      const int reason = errno;
      unlock();
      errno = reason;
      return false;
    }
    follower.follow(&view(), context.arc);
    return true;
  }
  void end_changes() {
    vyr_unlockf(fd);
    unlock();
  }

  // Detaches and returns 0; with --stay first waits for SIGINT or SIGTERM,
  // attached, so that its lock counters stay visible to the monitor.
  int finish(bool stay) {
    if (stay) {
      std::printf("staying attached until SIGINT\n");
      std::fflush(stdout);
      catch_interrupts();
      while (!interrupted()) vyr_nap(50000);
    }
    std::fflush(stdout);
    close();
    return kExitOk;
  }
};

void open_session(Session* session, const SplitArgs& args, bool write) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRequired);
  attach(args, &session->context, accepted);
  session->rep = session->context.rep;
  session->path = key_file_path(read_file_set(session->view(), session->context.arc));
  session->opened_for_writing = write;
  session->fd = vyr_openf(session->path.c_str(), write ? VYR_O_RDWR : 0, 0);
  if (session->fd < 0) {
    session->fail_with("cannot open the key file " + native_path(session->path) + ": " +
                       std::strerror(errno));
  }
}

// One key operation, parsed from words ("insert 5 100 200", ...).
struct Operation {
  enum Kind { kInsert, kSearch, kLast, kUpdate, kDelete } kind = kInsert;
  KeyRecord record{};  // insert: the record; others: id and start (the key)
  KeyRecord values{};  // update: the new values
  Timestamp time{};    // search
  std::size_t line = 0;  // its line of standard input, 0 for the command line
};

bool word_int(const std::string& text, const char* what, int32_t* value, std::string* error) {
  if (parse_int32(text, value)) return true;
  *error = std::string(what) + " '" + text + "' is not a 32-bit number";
  return false;
}

bool word_time(const std::string& text, const char* what, bool allow_open, Timestamp* time,
               std::string* error) {
  if (parse_time(text, time, allow_open) && (allow_open || time->seconds != -1)) return true;
  *error = std::string(what) + " '" + text + "' is " + kTimeForms + (allow_open ? " nor open" : "");
  return false;
}

bool end_checked(const KeyRecord& r, std::string* error) {
  if (end_follows_start(r)) return true;
  *error = "end " + format_time(r.end) + " lies before start " + format_time(r.start);
  return false;
}

// False with one line in *error when the words do not form an operation.
bool parse_operation(const std::vector<std::string>& w, Operation* op, std::string* error) {
  const std::string& name = w[0];
  const std::size_t n = w.size() - 1;
  auto shape = [&](bool ok, const char* form) {
    if (!ok) *error = std::string("usage: ") + form;
    return ok;
  };
  if (name == "insert") {
    op->kind = Operation::kInsert;
    if (!shape(n == 2 || n == 3 || n == 7, "insert ID START [END [AUX1 AUX2 AUX3 AUX4]]")) {
      return false;
    }
    KeyRecord& r = op->record;
    r = KeyRecord{};
    r.end = Timestamp{-1, -1};
    if (!word_int(w[1], "point id", &r.id, error) ||
        !word_time(w[2], "start", false, &r.start, error)) {
      return false;
    }
    if (n >= 3 && !word_time(w[3], "end", true, &r.end, error)) return false;
    if (n == 7) {
      int32_t* aux[4] = {&r.aux1, &r.aux2, &r.aux3, &r.aux4};
      for (int i = 0; i < 4; ++i) {
        if (!word_int(w[4 + i], "aux word", aux[i], error)) return false;
      }
    }
    return end_checked(r, error);
  }
  if (name == "search") {
    op->kind = Operation::kSearch;
    return shape(n == 2, "search ID TIME") && word_int(w[1], "point id", &op->record.id, error) &&
           word_time(w[2], "time", false, &op->time, error);
  }
  if (name == "last") {
    op->kind = Operation::kLast;
    return shape(n == 1, "last ID") && word_int(w[1], "point id", &op->record.id, error);
  }
  if (name == "update") {
    op->kind = Operation::kUpdate;
    if (!shape(n == 3 || n == 5, "update ID START END [AUX3 AUX4]") ||
        !word_int(w[1], "point id", &op->record.id, error) ||
        !word_time(w[2], "start", false, &op->record.start, error)) {
      return false;
    }
    op->values = op->record;
    if (!word_time(w[3], "end", true, &op->values.end, error)) return false;
    if (n == 5 && (!word_int(w[4], "aux3", &op->values.aux3, error) ||
                   !word_int(w[5], "aux4", &op->values.aux4, error)))
      return false;
    return end_checked(op->values, error);
  }
  if (name == "delete") {
    op->kind = Operation::kDelete;
    return shape(n == 2, "delete ID START") && word_int(w[1], "point id", &op->record.id, error) &&
           word_time(w[2], "start", false, &op->record.start, error);
  }
  *error = "unknown command '" + name + "'";
  return false;
}

// Why the library's last key-file operation failed, as it noted it; the
// fallback when it noted nothing.
std::string failure_reason(const std::string& fallback) {
  std::string reason = xol::platform::take_last_reason();
  return reason.empty() ? fallback : reason;
}

bool is_search(const Operation& op) {
  return op.kind == Operation::kSearch || op.kind == Operation::kLast;
}

// The outcome of one operation: its result line, or its failure line.
struct Outcome {
  enum Kind { kDone, kSkipped, kRefused, kFailed, kNotRun } kind = kFailed;
  std::string line;
  bool ok() const { return kind == kDone || kind == kSkipped; }
};

// Runs `count` searches under one archives lock and one read lock of the
// key file, so a run of searches pays for the locks once.
void execute_searches(Session& session, const Operation* ops, std::size_t count,
                      Outcome* outcomes) {
  session.lock(ops[0].kind == Operation::kLast ? kModuleLast : kModuleSearch);
  const bool locked = session.lock_current_file(false);
  for (std::size_t i = 0; i < count; ++i) {
    const Operation& op = ops[i];
    KeyRecord found{};
    int outcome = !locked ? SEARCH_READ_FAILED
                  : op.kind == Operation::kLast
                      ? xol_btree_last_search_lock(session.fd, op.record.id, &found)
                      : xol_btree_search_lock(session.fd, op.record.id, &op.time, &found);
    Outcome& out = outcomes[i];
    out.kind = outcome != SEARCH_READ_FAILED ? Outcome::kDone : Outcome::kFailed;
    out.line = !out.ok() ? "search failed: " + failure_reason("the key file could not be read")
                         : std::string(outcome_name(outcome)) + " " +
                               (outcome == SEARCH_NO_RECORD ? std::to_string(op.record.id)
                                                            : format_key(found));
  }
  if (locked) vyr_unlockf(session.fd);
  session.unlock();
}

// Whether the file holds a record with the key (id and start) of r: the key
// itself is sought, whatever records around it cover its time.  Called
// under the write lock.  -1 when the file cannot be read.
int holds_key(const Session& session, const KeyRecord& r) {
  return xol::btree::find_stored_key(session.fd, r);
}

// One change, under the locks begin_changes took.
Outcome change_locked(Session& session, const Operation& op, const Switches& switches) {
  const KeyRecord& key = op.record;
  const std::string key_text = std::to_string(key.id) + " " + format_time(key.start);
  Outcome out;
  int result = 0;
  switch (op.kind) {
    case Operation::kInsert: {
      if (!switches.allow_duplicates) {
        const int held = holds_key(session, key);
        if (held == 1 && switches.skip_existing) {
          out.kind = Outcome::kSkipped;
          out.line = "exists " + key_text;
          return out;
        }
        if (held != 0) {
          out.kind = held == 1 ? Outcome::kRefused : Outcome::kFailed;
          out.line = held == 1 ? key_held_text(key)
                               : "insert into " + native_path(session.path) + " failed: " +
                                     failure_reason("the key file could not be read");
          return out;
        }
      }
      result = xol_btree_insert_lock(session.fd, &key);
      out.line = result == 0 ? "inserted " + format_key(key)
                             : "insert into " + native_path(session.path) + " failed: " +
                                   failure_reason("the key file could not be read or written");
      break;
    }
    case Operation::kUpdate:
      result = xol_btree_update_lock(session.fd, &key, &op.values);
      out.line = result == 0 ? "updated " + key_text
                             : "update of " + key_text + " failed: " +
                                   failure_reason("no record, or the key file could not be read "
                                                  "or written");
      break;
    case Operation::kDelete:
      result = xol_btree_delete_lock(session.fd, &key);
      out.line = result == 0 ? "deleted " + key_text
                             : "delete of " + key_text + " failed: " +
                                   failure_reason("no record, or the key file could not be read "
                                                  "or written");
      break;
    default:
      return out;
  }
  out.kind = result == 0 ? Outcome::kDone : Outcome::kFailed;
  return out;
}

ModuleId module_of(const Operation& op) {
  switch (op.kind) {
    case Operation::kUpdate:
      return kModuleUpdate;
    case Operation::kDelete:
      return kModuleDelete;
    default:
      return kModuleInsert;
  }
}

// Runs `count` changes under one hold of the locks.
void execute_changes(Session& session, const Operation* ops, std::size_t count,
                     const Switches& switches, Outcome* outcomes) {
  // A load stops at the first change that fails: on a full disk every
  // change after it would fail the same way.
  if (!session.begin_changes(module_of(ops[0]))) {
    const std::string reason = std::strerror(errno);
    for (std::size_t i = 0; i < count; ++i)
      outcomes[i] = {i > 0 && switches.stop_at_failure ? Outcome::kNotRun : Outcome::kFailed,
                     "cannot lock the key file for writing: " + reason};
    return;
  }
  bool stopped = false;
  for (std::size_t i = 0; i < count; ++i) {
    outcomes[i] =
        stopped ? Outcome{Outcome::kNotRun, ""} : change_locked(session, ops[i], switches);
    stopped = stopped || (switches.stop_at_failure && outcomes[i].kind == Outcome::kFailed);
  }
  session.end_changes();
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
    std::size_t end = line.find_first_of(" \t\r", at);
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// The totals of a run over the input.
struct Tally {
  std::string source = "standard input";  // as messages name the input
  std::size_t done = 0, skipped = 0, refused = 0, failed = 0;
  std::size_t problems() const { return refused + failed; }

  // Prints a done line, warns of any other with its input line.
  void take(const Operation& op, const Outcome& out, bool print_done) {
    switch (out.kind) {
      case Outcome::kDone:
        ++done;
        if (print_done) std::printf("%s\n", out.line.c_str());
        return;
      case Outcome::kSkipped:
        ++skipped;
        return;
      case Outcome::kRefused:
        ++refused;
        break;
      case Outcome::kFailed:
        ++failed;
        break;
      case Outcome::kNotRun:
        return;
    }
    warn(op.line > 0 ? source + " line " + std::to_string(op.line) + ": " + out.line : out.line);
  }
  void refuse_line(std::size_t line, const std::string& why) {
    ++refused;
    warn(source + " line " + std::to_string(line) + ": " + why);
  }
};

// Runs a chunk of operations: runs of searches share a read lock, runs of
// changes a write lock.
void run_chunk(Session& session, const std::vector<Operation>& ops, const Switches& switches,
               bool print_done, Tally* tally) {
  std::vector<Outcome> outcomes(ops.size());
  for (std::size_t at = 0; at < ops.size();) {
    std::size_t count = 1;
    while (at + count < ops.size() && is_search(ops[at + count]) == is_search(ops[at])) ++count;
    if (is_search(ops[at])) {
      execute_searches(session, &ops[at], count, &outcomes[at]);
    } else {
      execute_changes(session, &ops[at], count, switches, &outcomes[at]);
    }
    at += count;
  }
  for (std::size_t i = 0; i < ops.size(); ++i) tally->take(ops[i], outcomes[i], print_done);
}

// Feeds the operations `parse` makes of the input's lines to run_chunk,
// kBatch at a time: memory stays the same whatever the input's length.  A
// line that parse refuses is reported with its number and run no further;
// with stop_at_failure, the first change that fails ends the run.
template <typename Parse>
void stream_input(Session& session, const Switches& switches, bool print_done, Parse parse,
                  bool progress, InputLines& input, Tally& tally) {
  std::vector<Operation> chunk;
  chunk.reserve(kBatch);
  const std::size_t total = input.size();
  progress = progress && total > 0 && progress_wanted();
  std::size_t drawn = 0;
  std::string line;
  catch_interrupts();
  const auto began = std::chrono::steady_clock::now();
  auto flush = [&] {
    run_chunk(session, chunk, switches, print_done, &tally);
    chunk.clear();
    if (progress && (input.bytes() - drawn >= total / 100 || input.bytes() == total)) {
      draw_progress(input.bytes(), total, records_rate(tally.done + tally.skipped, input.bytes(),
                                                       total, began));
      drawn = input.bytes();
    }
  };
  auto stopped = [&] { return switches.stop_at_failure && tally.failed > 0; };
  while (!interrupted() && !stopped() && input.next(&line)) {
    std::string error;
    if (!line_to_parse(line, &error)) {
      if (!error.empty()) tally.refuse_line(input.number(), error);
      continue;
    }
    Operation op;
    if (!parse(line, input.number(), &op, &error)) {
      if (!error.empty()) tally.refuse_line(input.number(), error);
      continue;
    }
    op.line = input.number();
    chunk.push_back(op);
    if (chunk.size() == kBatch) flush();
  }
  if (!chunk.empty() && !stopped()) flush();
  if (progress) end_progress();
}

// search - TIME: one time search at TIME for each point id on standard
// input (one a line), in runs of kBatch under one read lock.
int run_search_many(const SplitArgs& args, const Switches& switches) {
  Timestamp time{};
  std::string error;
  if (!word_time(args.words[2], "time", false, &time, &error)) usage_error(error);
  Session session;
  open_session(&session, args, false);
  InputLines input;
  Tally tally;
  stream_input(
      session, switches, true,
      [&](const std::string& line, std::size_t, Operation* op, std::string* why) {
        const std::vector<std::string> words = split_words(line);
        op->kind = Operation::kSearch;
        op->time = time;
        if (words.size() != 1) {
          *why = "one point id a line";
          return false;
        }
        return word_int(words[0], "point id", &op->record.id, why);
      },
      false, input, tally);
  if (interrupted()) session.fail_with("interrupted");
  if (tally.problems() > 0)
    session.fail_with(counted(static_cast<long long>(tally.problems()), "search", "searches") +
                      " failed");
  return session.finish(switches.stay);
}

int run_one(const SplitArgs& args, const Switches& switches) {
  Operation op;
  std::string error;
  if (!parse_operation(args.words, &op, &error)) usage_error(error);
  Session session;
  open_session(&session, args, !is_search(op));
  Outcome out;
  if (is_search(op)) {
    execute_searches(session, &op, 1, &out);
  } else {
    execute_changes(session, &op, 1, switches, &out);
  }
  if (!out.ok()) session.fail_with(out.line);
  std::printf("%s\n", out.line.c_str());
  return session.finish(switches.stay);
}

int run_batch(const SplitArgs& args, const Switches& switches) {
  if (args.words.size() != 1) usage_error("usage: batch < operations");
  Session session;
  open_session(&session, args, true);
  InputLines input;
  Tally tally;
  stream_input(
      session, switches, true,
      [](const std::string& line, std::size_t, Operation* op, std::string* error) {
        return parse_operation(split_words(line), op, error);
      },
      false, input, tally);
  const std::size_t total = tally.done + tally.skipped + tally.problems();
  const std::string operations = counted(static_cast<long long>(total), "operation", "operations");
  if (interrupted()) session.fail_with("interrupted after " + operations);
  std::printf("batch done: %s, %zu failed\n", operations.c_str(), tally.problems());
  if (tally.problems() > 0) {
    session.close();
    return kExitFailure;
  }
  return session.finish(switches.stay);
}

// What the bulk way of a load needs of the session: its locks, its tally
// and, should another process open the file meanwhile, its inserts.
LoadSession bulk_session(Session& session, const Switches& switches, Tally& tally) {
  LoadSession bulk;
  bulk.path = native_path(session.path);
  bulk.rebuild = switches.rebuild;
  bulk.allow_duplicates = switches.allow_duplicates;
  bulk.skip_existing = switches.skip_existing;
  bulk.begin_changes = [&] { return session.begin_changes(kModuleInsert) ? session.fd : -1; };
  bulk.end_changes = [&] { session.end_changes(); };
  bulk.refuse_line = [&](std::size_t line, const std::string& why) {
    tally.refuse_line(line, why);
  };
  bulk.skip = [&] { ++tally.skipped; };
  bulk.insert = [&, switches](const std::vector<xol::btree::LineRecord>& records) {
    std::vector<Operation> ops(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      ops[i].kind = Operation::kInsert;
      ops[i].record = records[i].record;
      ops[i].line = static_cast<std::size_t>(records[i].line);
    }
    run_chunk(session, ops, switches, false, &tally);
    return tally.failed == 0;
  };
  return bulk;
}

int run_load(const SplitArgs& args, Switches switches) {
  if (args.words.size() > 2) usage_error("usage: load [FILE] (or load < records.csv)");
  std::unique_ptr<InputLines> input = args.words.size() == 2
                                          ? std::make_unique<InputLines>(args.words[1])
                                          : std::make_unique<InputLines>();
  Session session;
  open_session(&session, args, true);
  switches.stop_at_failure = true;
  Tally tally;
  tally.source = input->name();
  const LoadSession bulk = bulk_session(session, switches, tally);
  std::string refusal;
  const bool in_bulk = load_in_bulk(bulk, &refusal);
  if (!refusal.empty()) session.fail_with(refusal);
  if (in_bulk) {
    std::size_t loaded = 0;
    std::string failure;
    const bool done = bulk_load(bulk, *input, true, &loaded, &failure);
    tally.done += loaded;
    if (!done) session.fail_with(failure + "; the key file is as it was");
  } else {
    stream_input(
        session, switches, false,
        [](const std::string& line, std::size_t number, Operation* op, std::string* error) {
          op->kind = Operation::kInsert;
          return parse_load_line(line, number, &op->record, error);
        },
        true, *input, tally);
  }
  std::string summary =
      "inserted " + counted(static_cast<long long>(tally.done), "record", "records");
  if (tally.skipped > 0) summary += ", skipped " + std::to_string(tally.skipped) + " that exist";
  if (tally.refused > 0)
    summary += ", refused " + counted(static_cast<long long>(tally.refused), "line", "lines");
  if (tally.failed > 0) summary += "; stopped at the change that failed";
  if (interrupted()) session.fail_with("interrupted: " + summary);
  if (tally.problems() > 0) session.fail_with(summary);
  std::printf("%s\n", summary.c_str());
  return session.finish(switches.stay);
}

}  // namespace

int main(int argc, char** argv) {
  init(argc, argv, "xolkey", "xolkey.txt");
  SplitArgs args = split_args(argc, argv);
  if (is_key_file_command(args.words)) return run_key_file_command(args);
  Switches switches;
  bool iso = false;
  bool progress = false;
  for (auto it = args.words.begin(); it != args.words.end();) {
    bool* flag = *it == "--stay"               ? &switches.stay
                 : *it == "--allow-duplicates" ? &switches.allow_duplicates
                 : *it == "--skip-existing"    ? &switches.skip_existing
                 : *it == "--rebuild"          ? &switches.rebuild
                 : *it == "--iso"              ? &iso
                 : *it == "--progress"         ? &progress
                                               : nullptr;
    if (flag != nullptr) {
      *flag = true;
      it = args.words.erase(it);
    } else if (it->rfind("--", 0) == 0) {
      if (const char* owners = commands_taking(*it))
        usage_error(it->substr(0, it->find('=')) + " belongs to " + owners);
      usage_error("unknown option '" + *it + "'");
    } else {
      ++it;
    }
  }
  use_iso_times(iso);
  if (args.words.empty()) usage_error("no command given");
  const std::string command = args.words[0];
  if (switches.skip_existing && command != "load") usage_error("--skip-existing belongs to load");
  if (progress && command != "load") usage_error("--progress belongs to load, backup and compact");
  if (progress) force_progress();
  if (switches.rebuild && command != "load") usage_error("--rebuild belongs to load");
  if (switches.skip_existing && switches.allow_duplicates)
    usage_error("--skip-existing and --allow-duplicates exclude each other");
  if (command == "load") return run_load(args, switches);
  if (command == "batch") return run_batch(args, switches);
  if (command == "search" && args.words.size() == 3 && args.words[1] == "-")
    return run_search_many(args, switches);
  return run_one(args, switches);
}
