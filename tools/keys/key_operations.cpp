/*
 * Parses words into an Operation and runs arrays of operations against a session's key file.
 * parse_operation settles the shape, numbers and times first, so execute_searches and
 * execute_changes receive typed values only. Both take the locks once for the whole array, write
 * the outcome of ops[i] to outcomes[i], and let the locks go at the end. A failed lookup or change
 * comes back as an Outcome with its text, and the caller decides whether that ends the tool.
 */
#include "tools/keys/key_operations.h"

#include <cerrno>
#include <cstring>

#include "btree/key_lookup.h"
#include "platform/last_reason.h"
#include "tools/keys/key_records.h"
#include "vyr.h"

namespace xoltool {
namespace {

// execute_searches words a failed read itself, so the default only catches an outcome without a
// name here.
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

bool end_checked(const KeyRecord& r, std::string* error) {
  if (end_follows_start(r)) return true;
  *error = "end " + format_time(r.end) + " lies before start " + format_time(r.start);
  return false;
}

// Why the library's last key-file operation failed, as it noted it; the
// fallback when it noted nothing.
std::string failure_reason(const std::string& fallback) {
  std::string reason = xol::platform::take_last_reason();
  return reason.empty() ? fallback : reason;
}

// Whether the file holds a record with the key (id and start) of r: the key
// itself is sought, whatever records around it cover its time.  Called
// under the write lock.  -1 when the file cannot be read.
int holds_key(const KeySession& session, const KeyRecord& r) {
  return xol::btree::find_stored_key(session.fd, r);
}

// One change, under the locks begin_changes took.
Outcome change_locked(KeySession& session, const Operation& op, const Switches& switches) {
  const KeyRecord& key = op.record;
  const std::string key_text = std::to_string(key.id) + " " + format_time(key.start);
  Outcome out;
  int result = 0;
  switch (op.kind) {
    case Operation::kInsert: {
      // With allow_duplicates the lookup is left out altogether, so skip_existing has no effect
      // then.
      if (!switches.allow_duplicates) {
        // 1 means the key is held, 0 that it is free, -1 that the file could not be read. The
        // write lock stays held from here through the insert, so the answer cannot go stale in
        // between.
        const int held = holds_key(session, key);
        if (held == 1 && switches.skip_existing) {
          out.kind = Outcome::kSkipped;
          out.line = "exists " + key_text;
          return out;
        }
        // The insert goes ahead only on a plain 0. A held key is a refusal, which does not stop a
        // run under stop_at_failure; an unreadable file is a failure, which does.
        if (held != 0) {
          out.kind = held == 1 ? Outcome::kRefused : Outcome::kFailed;
          out.line = held == 1 ? key_held_text(key)
                               : "insert into " + native_path(session.path) +
                                     " failed: " + failure_reason("the key file could not be read");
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
    case Operation::kDelete: {
      const bool update = op.kind == Operation::kUpdate;
      // An update finds its record by op.record and takes the new contents from op.values; a
      // delete needs the key alone.
      result = update ? xol_btree_update_lock(session.fd, &key, &op.values)
                      : xol_btree_delete_lock(session.fd, &key);
      out.line =
          result == 0
              ? (update ? "updated " : "deleted ") + key_text
              : (update ? "update of " : "delete of ") + key_text + " failed: " +
                    failure_reason("no record, or the key file could not be read or written");
      break;
    }
    // A search handed in here changes nothing and keeps the default outcome, kFailed with an empty
    // line.
    default:
      return out;
  }
  out.kind = result == 0 ? Outcome::kDone : Outcome::kFailed;
  return out;
}

// Names the run for the lock metrics; execute_changes asks it about the first operation only, so a
// mixed run is shown under that one's module.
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

}  // namespace

// `what` opens the message, as in: point id 'x7' is not a 32-bit number.
bool word_int(const std::string& text, const char* what, int32_t* value, std::string* error) {
  if (parse_int32(text, value)) return true;
  *error = std::string(what) + " '" + text + "' is not a 32-bit number";
  return false;
}

bool word_time(const std::string& text, const char* what, bool allow_open, Timestamp* time,
               std::string* error) {
  // Seconds of -1 stand for an open end throughout these records. A start or search time that
  // parses to -1 is therefore turned away too, or it would be taken for the open marker later.
  if (parse_time(text, time, allow_open) && (allow_open || time->seconds != -1)) return true;
  *error = std::string(what) + " '" + text + "' is " + kTimeForms + (allow_open ? " nor open" : "");
  return false;
}

// `w` must hold at least the command word, since w[0] is read at once. On failure *op may be
// partly filled, so callers use it only after true.
bool parse_operation(const std::vector<std::string>& w, Operation* op, std::string* error) {
  const std::string& name = w[0];
  const std::size_t n = w.size() - 1;
  // Hands `ok` back so that it can head a && chain: when the word count is wrong, the chain ends
  // before a missing w[i] is read.
  auto shape = [&](bool ok, const char* form) {
    if (!ok) *error = std::string("usage: ") + form;
    return ok;
  };
  if (name == "insert") {
    op->kind = Operation::kInsert;
    // n leaves out the command word: "insert 5 100 200" has four words, so n is 3, the end is 200
    // and the aux words stay zero. The aux words come all four or not at all.
    if (!shape(n == 2 || n == 3 || n == 7, "insert ID START [END [AUX1 AUX2 AUX3 AUX4]]")) {
      return false;
    }
    KeyRecord& r = op->record;
    // Clears whatever the caller's Operation held, then makes the end open, which is what an
    // insert without END stores.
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
    // The copy brings id and start into the new values, and end_checked below needs that start to
    // compare the new end with. Without AUX3 and AUX4 the values keep what op->record held, zero
    // in a fresh Operation.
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

// `count` must be at least 1, because ops[0] picks the module for the metrics, and `outcomes` must
// have room for `count` entries.
void execute_searches(KeySession& session, const Operation* ops, std::size_t count,
                      Outcome* outcomes) {
  session.lock(ops[0].kind == Operation::kLast ? kModuleLast : kModuleSearch);
  // When the read lock cannot be had the loop still runs, so that each operation gets a failed
  // outcome instead of a stale one.
  const bool locked = session.lock_current_file(false);
  for (std::size_t i = 0; i < count; ++i) {
    const Operation& op = ops[i];
    KeyRecord found{};
    int outcome = !locked ? SEARCH_READ_FAILED
                  : op.kind == Operation::kLast
                      ? xol_btree_last_search_lock(session.fd, op.record.id, &found)
                      : xol_btree_search_lock(session.fd, op.record.id, &op.time, &found);
    Outcome& out = outcomes[i];
    // Finding no record is still a search that worked: it counts as done and prints "no-record"
    // with the point id, as there is no record to format.
    out.kind = outcome != SEARCH_READ_FAILED ? Outcome::kDone : Outcome::kFailed;
    out.line = !out.ok() ? "search failed: " + failure_reason("the key file could not be read")
                         : std::string(outcome_name(outcome)) + " " +
                               (outcome == SEARCH_NO_RECORD ? std::to_string(op.record.id)
                                                            : format_key(found));
  }
  // The file lock goes first and the archives lock last, the reverse of how they were taken. A
  // file lock that was refused must not be released.
  if (locked) vyr_unlockf(session.fd);
  session.unlock();
}

void execute_changes(KeySession& session, const Operation* ops, std::size_t count,
                     const Switches& switches, Outcome* outcomes) {
  // A load stops at the first change that fails: on a full disk every
  // change after it would fail the same way.
  if (!session.begin_changes(module_of(ops[0]))) {
    // Taken before the loop, since building the outcome strings may change errno.
    const std::string reason = std::strerror(errno);
    // With stop_at_failure a run of three gives one failure and two operations not run, so a
    // single lock error is not counted three times.
    for (std::size_t i = 0; i < count; ++i)
      outcomes[i] = {i > 0 && switches.stop_at_failure ? Outcome::kNotRun : Outcome::kFailed,
                     "cannot lock the key file for writing: " + reason};
    return;
  }
  bool stopped = false;
  for (std::size_t i = 0; i < count; ++i) {
    outcomes[i] =
        stopped ? Outcome{Outcome::kNotRun, ""} : change_locked(session, ops[i], switches);
    // Only kFailed stops the run; refused and skipped inserts let the next change go ahead.
    stopped = stopped || (switches.stop_at_failure && outcomes[i].kind == Outcome::kFailed);
  }
  session.end_changes();
}

}  // namespace xoltool
