/*
 * Carries out the record commands from checked words to exit code. Each command opens a
 * KeySession, feeds operations to the locked runs of execute_searches and execute_changes,
 * directly or through stream_input, and ends in finish or in failure. The streaming commands
 * differ mainly in the parser they hand to stream_input, and a Tally collects their results. A
 * load can also go the bulk way, where bulk_session lends the session's locks, tally and inserts
 * to bulk_load as callbacks.
 */
#include "tools/keys/key_record_commands.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/keys/key_load.h"
#include "tools/keys/key_operation_stream.h"
#include "tools/support/server_image.h"

namespace xoltool {
namespace {

// What the bulk way of a load needs of the session: its locks, its tally
// and, should another process open the file meanwhile, its inserts.
LoadSession bulk_session(KeySession& session, const Switches& switches, Tally& tally) {
  // The callbacks refer to the caller's session and tally, so both must outlive the returned
  // LoadSession. Only the insert callback keeps its own copy of the switches.
  LoadSession bulk;
  bulk.path = native_path(session.path);
  bulk.rebuild = switches.rebuild;
  bulk.allow_duplicates = switches.allow_duplicates;
  bulk.skip_existing = switches.skip_existing;
  // The descriptor is read after the lock is taken, because taking it may reopen the file under
  // another number.
  bulk.begin_changes = [&] { return session.begin_changes(kModuleInsert) ? session.fd : -1; };
  bulk.end_changes = [&] { session.end_changes(); };
  bulk.refuse_line = [&](std::size_t line, const std::string& why) {
    tally.refuse_line(line, why);
  };
  bulk.skip = [&] { ++tally.skipped; };
  bulk.insert = [&, switches](const std::vector<xol::btree::LineRecord>& records) {
    std::vector<Operation> ops(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Each operation keeps the input line of its record, so that messages from run_chunk can
      // point to it.
      ops[i].kind = Operation::kInsert;
      ops[i].record = records[i].record;
      ops[i].line = static_cast<std::size_t>(records[i].line);
    }
    run_chunk(session, ops, switches, false, &tally);
    // The count covers the whole load, so one failed insert keeps this false for later calls as
    // well. Refused keys do not make it false.
    return tally.failed == 0;
  };
  return bulk;
}

}  // namespace

int run_one(const SplitArgs& args, const Switches& switches) {
  Operation op;
  std::string error;
  // The words are checked before the session opens, so a mistyped command touches neither the
  // repository nor the key file.
  if (!parse_operation(args.words, &op, &error)) usage_error(error);
  KeySession session;
  // A search opens the file for reading only.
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
  KeySession session;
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
  // The summary is already printed, so the session is closed here and the exit code returned
  // instead of calling fail_with, which would add a message. The stay switch is not followed in
  // this case.
  if (tally.problems() > 0) {
    session.close();
    return kExitFailure;
  }
  return session.finish(switches.stay);
}

int run_search_many(const SplitArgs& args, const Switches& switches) {
  Timestamp time{};
  std::string error;
  // The caller must have made sure of three words. The one time serves for all input lines and is
  // checked before any is read.
  if (!word_time(args.words[2], "time", false, &time, &error)) usage_error(error);
  KeySession session;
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

int run_load(const SplitArgs& args, Switches switches) {
  if (args.words.size() > 2) usage_error("usage: load [FILE] (or load < records.csv)");
  // words[0] is the command itself, so two words mean that a FILE was named.
  std::unique_ptr<InputLines> input = args.words.size() == 2
                                          ? std::make_unique<InputLines>(args.words[1])
                                          : std::make_unique<InputLines>();
  KeySession session;
  open_session(&session, args, true);
  // This must come before bulk_session, whose insert callback copies the switches; set later, bulk
  // inserts would run on after a failure. It is also why `switches` is passed by value.
  switches.stop_at_failure = true;
  Tally tally;
  tally.source = input->name();
  const LoadSession bulk = bulk_session(session, switches, tally);
  std::string refusal;
  const bool in_bulk = load_in_bulk(bulk, &refusal);
  // A refusal ends the load. A plain false without one means that the records are inserted line by
  // line below.
  if (!refusal.empty()) session.fail_with(refusal);
  if (in_bulk) {
    std::size_t loaded = 0;
    std::string failure;
    const bool done = bulk_load(bulk, *input, true, &loaded, &failure);
    // Added rather than assigned, since inserts made through bulk.insert are counted in the same
    // tally by run_chunk.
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
  // Tested before the problems, so an interrupted load says so even when lines were refused too.
  if (interrupted()) session.fail_with("interrupted: " + summary);
  // Three inserted records and two refused lines still end in a failure exit; nothing here takes
  // the three back out.
  if (tally.problems() > 0) session.fail_with(summary);
  std::printf("%s\n", summary.c_str());
  return session.finish(switches.stay);
}

}  // namespace xoltool
