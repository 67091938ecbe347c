// xolkey: the key file of one file set (-a N, of the repository -r NAME or
// the default one).  Every operation runs under the repository's archives
// lock, so concurrent tools and the lock metrics see it.
//
//   insert ID START [END [AUX1 AUX2 AUX3 AUX4]]
//   search ID TIME          time search: outcome and record
//   last ID                 the point's newest record
//   update ID START END [AUX3 AUX4]
//   delete ID START
//   load                    CSV records from standard input
//   batch                   operations (insert, search, ...) from standard input
//   dump                    every record, in key order, as CSV
//   verify                  check the tree's invariants (xolkeycheck)
// --stay keeps the tool attached after its work until SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/last_reason.h"
#include "tools/key_records.h"
#include "tools/server_image.h"
#include "tools/tool_support.h"
#include "xolsys.h"

using namespace xoltool;

namespace {

constexpr ModuleId kModuleInsert = 1043;  // store_event
constexpr ModuleId kModuleSearch = 1049;  // xol_find_arc_rec
constexpr ModuleId kModuleLast = 1046;    // xol_find_last_arc_rec
constexpr ModuleId kModuleUpdate = 1024;  // shift_archive
constexpr ModuleId kModuleDelete = 1040;  // remove_old_cache
constexpr std::size_t kBatch = 64;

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

  void close() {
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
  const RepositoryView& view = session->context.repositories[session->rep];
  session->path = key_file_path(read_file_set(view, session->context.arc));
  session->fd = vyr_openf(session->path.c_str(), write ? VYR_O_RDWR : 0, 0);
  if (session->fd < 0) {
    session->fail_with("cannot open the key file " + native_path(session->path));
  }
}

// One key operation, parsed from words ("insert 5 100 200", ...).
struct Operation {
  enum Kind { kInsert, kSearch, kLast, kUpdate, kDelete } kind = kInsert;
  KeyRecord record{};  // insert: the record; others: id and start (the key)
  KeyRecord values{};  // update: the new values
  Timestamp time{};    // search
};

bool word_int(const std::string& text, const char* what, int32_t* value, std::string* error) {
  if (parse_int32(text, value)) return true;
  *error = std::string(what) + " '" + text + "' is not a 32-bit number";
  return false;
}

bool word_time(const std::string& text, const char* what, bool allow_open, Timestamp* time,
               std::string* error) {
  if (parse_time(text, time, allow_open) && (allow_open || time->seconds != -1)) return true;
  *error = std::string(what) + " '" + text + "' is not SECONDS[.FRACTION]" +
           (allow_open ? " or open" : "");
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
    return true;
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
    return n == 3 || (word_int(w[4], "aux3", &op->values.aux3, error) &&
                      word_int(w[5], "aux4", &op->values.aux4, error));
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
  bool ok = false;
  std::string line;
};

// Runs `count` searches under one archives lock and one read lock of the
// key file, so a run of searches pays for the locks once.
void execute_searches(Session& session, const Operation* ops, std::size_t count,
                      Outcome* outcomes) {
  session.lock(ops[0].kind == Operation::kLast ? kModuleLast : kModuleSearch);
  const bool locked = vyr_lockf_read(session.fd) == 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Operation& op = ops[i];
    KeyRecord found{};
    int outcome = !locked ? SEARCH_READ_FAILED
                  : op.kind == Operation::kLast
                      ? xol_btree_last_search_lock(session.fd, op.record.id, &found)
                      : xol_btree_search_lock(session.fd, op.record.id, &op.time, &found);
    Outcome& out = outcomes[i];
    out.ok = outcome != SEARCH_READ_FAILED;
    out.line = !out.ok ? "search failed: " + failure_reason("the key file could not be read")
                       : std::string(outcome_name(outcome)) + " " +
                             (outcome == SEARCH_NO_RECORD ? std::to_string(op.record.id)
                                                          : format_key(found));
  }
  if (locked) vyr_unlockf(session.fd);
  session.unlock();
}

// Runs one operation under the archives lock: true with the result line, or
// false with the failure line.
bool execute(Session& session, const Operation& op, std::string* line) {
  const KeyRecord& key = op.record;
  const std::string key_text = std::to_string(key.id) + " " + format_time(key.start);
  int result = 0;
  switch (op.kind) {
    case Operation::kInsert:
      session.lock(kModuleInsert);
      result = xol_btree_insert(session.fd, &key);
      session.unlock();
      *line = result == 0 ? "inserted " + format_key(key)
                          : "insert failed: " +
                                failure_reason("the key file could not be read or written");
      return result == 0;
    case Operation::kSearch:
    case Operation::kLast: {
      Outcome out;
      execute_searches(session, &op, 1, &out);
      *line = out.line;
      return out.ok;
    }
    case Operation::kUpdate:
      session.lock(kModuleUpdate);
      result = xol_btree_update(session.fd, &key, &op.values);
      session.unlock();
      *line = result == 0 ? "updated " + key_text
                          : "update of " + key_text + " failed: " +
                                failure_reason("no record, or the key file could not be read or "
                                               "written");
      return result == 0;
    case Operation::kDelete:
      session.lock(kModuleDelete);
      result = xol_btree_delete(session.fd, &key);
      session.unlock();
      *line = result == 0 ? "deleted " + key_text
                          : "delete of " + key_text + " failed: " +
                                failure_reason("no record, or the key file could not be read or "
                                               "written");
      return result == 0;
  }
  return false;
}

// The next line of standard input, numbered; a line holding a NUL byte is
// refused (C text functions would end the field there and read another
// value than the line shows).
bool next_input_line(std::string* line, std::size_t* number) {
  if (!std::getline(std::cin, *line)) return false;
  ++*number;
  if (line->find('\0') != std::string::npos)
    fail(kExitFailure, "standard input line " + std::to_string(*number) + ": a NUL byte");
  return true;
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

// Calls take(words, line number) for every line of standard input that
// holds words and is not a comment.
template <typename Take>
void for_each_input_line(Take take) {
  std::string line;
  std::size_t number = 0;
  while (next_input_line(&line, &number)) {
    std::vector<std::string> words = split_words(line);
    if (words.empty() || words[0][0] == '#') continue;
    take(words, number);
  }
}

// search - TIME: one time search at TIME for each point id on standard
// input (one a line), in runs of kBatch under one read lock.
int run_search_many(const SplitArgs& args, bool stay) {
  Operation op;
  op.kind = Operation::kSearch;
  std::string error;
  if (!word_time(args.words[2], "time", false, &op.time, &error)) usage_error(error);
  std::vector<Operation> ops;
  for_each_input_line([&](const std::vector<std::string>& words, std::size_t number) {
    if (words.size() != 1 || !word_int(words[0], "point id", &op.record.id, &error)) {
      fail(kExitFailure, "standard input line " + std::to_string(number) + ": " +
                             (words.size() != 1 ? "one point id a line" : error));
    }
    ops.push_back(op);
  });
  Session session;
  open_session(&session, args, false);
  std::size_t failures = 0;
  for (std::size_t at = 0; at < ops.size(); at += kBatch) {
    const std::size_t count = std::min(kBatch, ops.size() - at);
    std::vector<Outcome> outcomes(count);
    execute_searches(session, &ops[at], count, outcomes.data());
    for (const Outcome& out : outcomes) {
      if (!out.ok) ++failures;
      std::printf("%s\n", out.line.c_str());
    }
  }
  if (failures > 0) session.fail_with(std::to_string(failures) + " searches failed");
  return session.finish(stay);
}

int run_one(const SplitArgs& args, bool stay) {
  Operation op;
  std::string error;
  if (!parse_operation(args.words, &op, &error)) usage_error(error);
  Session session;
  open_session(&session, args, op.kind != Operation::kSearch && op.kind != Operation::kLast);
  std::string line;
  if (!execute(session, op, &line)) session.fail_with(line);
  std::printf("%s\n", line.c_str());
  return session.finish(stay);
}


int run_batch(const SplitArgs& args, bool stay) {
  if (args.words.size() != 1) usage_error("usage: batch < operations");
  // Check every line first, so a bad line runs nothing.
  std::vector<Operation> ops;
  for_each_input_line([&](const std::vector<std::string>& words, std::size_t number) {
    Operation op;
    std::string error;
    if (!parse_operation(words, &op, &error)) {
      fail(kExitFailure, "standard input line " + std::to_string(number) + ": " + error);
    }
    ops.push_back(op);
  });
  Session session;
  open_session(&session, args, true);
  catch_interrupts();
  std::size_t failures = 0;
  for (std::size_t at = 0; at < ops.size() && !interrupted();) {
    // A run of searches shares its locks, up to kBatch at a time.
    std::size_t count = 1;
    while (is_search(ops[at]) && at + count < ops.size() && count < kBatch &&
           is_search(ops[at + count]))
      ++count;
    std::vector<Outcome> outcomes(count);
    if (is_search(ops[at])) {
      execute_searches(session, &ops[at], count, outcomes.data());
    } else {
      outcomes[0].ok = execute(session, ops[at], &outcomes[0].line);
    }
    for (const Outcome& out : outcomes) {
      if (out.ok) {
        std::printf("%s\n", out.line.c_str());
      } else {
        ++failures;
        warn(out.line);
      }
    }
    at += count;
  }
  if (interrupted()) session.fail_with("interrupted");
  std::printf("batch done: %zu operations, %zu failed\n", ops.size(), failures);
  if (failures > 0) {
    session.close();
    return kExitFailure;
  }
  return session.finish(stay);
}

void draw_progress(std::size_t done, std::size_t total) {
  constexpr int kWidth = 40;
  int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu", bar.c_str(),
               total == 0 ? 100 : static_cast<int>(100 * done / total), done, total);
  std::fflush(stderr);
}

int run_load(const SplitArgs& args, bool stay) {
  if (args.words.size() != 1) usage_error("usage: load < records.csv");
  // Read and check every line first, so a bad line inserts nothing.
  catch_interrupts();
  std::vector<KeyRecord> records;
  std::string line;
  std::size_t line_number = 0;
  while (!interrupted() && next_input_line(&line, &line_number)) {
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line_number == 1 &&
        (line.compare(first, 2, "id") == 0 || line.compare(first, 2, "ID") == 0)) {
      continue;  // a header line
    }
    KeyRecord record{};
    std::string error;
    if (!parse_key_line(line, &record, &error)) {
      fail(kExitFailure, "standard input line " + std::to_string(line_number) + ": " + error);
    }
    records.push_back(record);
  }
  if (interrupted()) fail(kExitFailure, "interrupted while reading the records; none inserted");
  Session session;
  open_session(&session, args, true);
  bool progress = ::isatty(2) == 1;
  std::size_t done = 0;
  std::size_t last_drawn = 0;
  while (done < records.size() && !interrupted()) {
    std::size_t end = std::min(records.size(), done + kBatch);
    session.lock(kModuleInsert);
    // One file write lock per batch, taken inside the archives lock.
    bool locked = vyr_lockf_write(session.fd) == 0;
    bool failed = !locked;
    while (!failed && done < end) {
      failed = xol_btree_insert_lock(session.fd, &records[done]) != 0;
      if (!failed) ++done;
    }
    if (locked) vyr_unlockf(session.fd);
    session.unlock();
    if (failed) {
      if (progress) std::fprintf(stderr, "\n");
      session.fail_with("insert failed at record " + std::to_string(done + 1) + " of " +
                        std::to_string(records.size()) + ": the key file could not be written");
    }
    if (progress && (done - last_drawn >= records.size() / 100 || done == records.size())) {
      draw_progress(done, records.size());
      last_drawn = done;
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  if (interrupted()) {
    session.fail_with("interrupted: inserted " + std::to_string(done) + " of " +
                      std::to_string(records.size()) + " records");
  }
  std::printf("inserted %zu records\n", records.size());
  return session.finish(stay);
}

// verify and dump run the checker program, which walks the tree with the
// library's checker (and so lists exactly the records the tree holds).
[[noreturn]] void run_checker(const SplitArgs& args, bool dump) {
  if (args.words.size() != 1) usage_error(args.words[0] + " takes no arguments");
  // The checker is its own program; it attaches and locks by itself.  Its
  // options are checked here, so that their errors name this tool.
  check_options(args, standard_options(kOptionOptional, kOptionRequired));
  std::string checker = "xolkeycheck";
  char self[4096] = {};
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string path(self, static_cast<std::size_t>(length));
    checker = path.substr(0, path.rfind('/') + 1) + "xolkeycheck";
  }
  std::vector<std::string> words = args.standard;
  words[0] = checker;
  if (dump) words.push_back("--dump");
  std::vector<char*> vector;
  for (auto& word : words) vector.push_back(word.data());
  vector.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(checker.c_str(), vector.data());
  ::execvp("xolkeycheck", vector.data());
  fail(kExitFailure, "cannot run the key-file checker " + checker);
}

}  // namespace

int main(int argc, char** argv) {
  init(argc, argv, "xolkey", "xolkey.txt");
  SplitArgs args = split_args(argc, argv);
  bool stay = false;
  for (auto it = args.words.begin(); it != args.words.end();) {
    if (*it == "--stay") {
      stay = true;
      it = args.words.erase(it);
    } else if (it->rfind("--", 0) == 0) {
      usage_error("unknown option '" + *it + "'");
    } else {
      ++it;
    }
  }
  if (args.words.empty()) usage_error("no command given");
  const std::string& command = args.words[0];
  if (command == "load") return run_load(args, stay);
  if (command == "batch") return run_batch(args, stay);
  if (command == "search" && args.words.size() == 3 && args.words[1] == "-")
    return run_search_many(args, stay);
  if (command == "dump" || command == "verify") {
    if (stay) usage_error(command + " does not stay attached");
    run_checker(args, command == "dump");
  }
  return run_one(args, stay);
}
