// xolkey's operations on records: insert, search, last, update and delete,
// parsed from words ("insert 5 100 200", from the command line or a line of
// input) and run in runs under one hold of the locks.  An insert refuses a
// key (point id and start) the file holds already, checked under the same
// hold of the write lock as the insert.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/keys/key_session.h"
#include "xolsys.h"

namespace xoltool {

// What the lock metrics show the record commands doing.
constexpr ModuleId kModuleInsert = 1043;  // store_event
constexpr ModuleId kModuleSearch = 1049;  // xol_find_arc_rec
constexpr ModuleId kModuleLast = 1046;    // xol_find_last_arc_rec
constexpr ModuleId kModuleUpdate = 1024;  // shift_archive
constexpr ModuleId kModuleDelete = 1040;  // remove_old_cache

// The command-line switches of xolkey's own.
struct Switches {
  bool stay = false;              // stay attached after the work
  bool allow_duplicates = false;  // insert a key the file holds already
  bool skip_existing = false;     // load: pass over keys the file holds
  bool rebuild = false;           // load: write the file anew with its records
  bool stop_at_failure = false;   // load: no change after one that failed
};

// One key operation, parsed from words ("insert 5 100 200", ...).
struct Operation {
  enum Kind { kInsert, kSearch, kLast, kUpdate, kDelete } kind = kInsert;
  KeyRecord record{};    // insert: the record; others: id and start (the key)
  KeyRecord values{};    // update: the new values
  Timestamp time{};      // search
  std::size_t line = 0;  // its line of standard input, 0 for the command line
};

// The outcome of one operation: its result line, or its failure line.
struct Outcome {
  enum Kind { kDone, kSkipped, kRefused, kFailed, kNotRun } kind = kFailed;
  std::string line;
  bool ok() const { return kind == kDone || kind == kSkipped; }
};

// A point id or a time word; false with the reason in *error.
bool word_int(const std::string& text, const char* what, int32_t* value, std::string* error);
bool word_time(const std::string& text, const char* what, bool allow_open, Timestamp* time,
               std::string* error);

// False with one line in *error when the words do not form an operation.
bool parse_operation(const std::vector<std::string>& w, Operation* op, std::string* error);

inline bool is_search(const Operation& op) {
  return op.kind == Operation::kSearch || op.kind == Operation::kLast;
}

// Runs `count` searches under one archives lock and one read lock of the
// key file, so a run of searches pays for the locks once.
void execute_searches(KeySession& session, const Operation* ops, std::size_t count,
                      Outcome* outcomes);

// Runs `count` changes under one hold of the locks; with stop_at_failure,
// none after the first that fails (on a full disk every change after it
// would fail the same way).
void execute_changes(KeySession& session, const Operation* ops, std::size_t count,
                     const Switches& switches, Outcome* outcomes);

}  // namespace xoltool
