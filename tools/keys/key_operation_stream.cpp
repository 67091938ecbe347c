/*
 * Runs a stream of operations in chunks and tallies what became of each. Lines are parsed into a
 * chunk, and a full chunk is split into stretches of searches and of changes, each handed over in
 * one call. The outcomes are then counted and reported in input order, with the line number each
 * operation carries. Lines that do not parse are refused at once, so their warnings can come
 * before those of earlier operations still waiting in the chunk.
 */
#include "tools/keys/key_operation_stream.h"

#include <chrono>
#include <cstdio>

#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

constexpr std::size_t kBatch = 64;  // operations a chunk

}  // namespace

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
    std::size_t end = line.find_first_of(" \t\r", at);
    // For the last word `end` is npos and substr takes the rest of the line; the next search from
    // npos finds nothing and ends the loop.
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

void Tally::take(const Operation& op, const Outcome& out, bool print_done) {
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

void Tally::refuse_line(std::size_t line, const std::string& why) {
  ++refused;
  warn(source + " line " + std::to_string(line) + ": " + why);
}

void run_chunk(KeySession& session, const std::vector<Operation>& ops, const Switches& switches,
               bool print_done, Tally* tally) {
  std::vector<Outcome> outcomes(ops.size());
  // Neighbours of the same sort go together but are never reordered, so a search sees the changes
  // before it: two searches, three changes and a search make calls of 2, 3 and 1.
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

void stream_input(KeySession& session, const Switches& switches, bool print_done,
                  const LineParser& parse, bool progress, InputLines& input, Tally& tally) {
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
      draw_progress(input.bytes(), total,
                    records_rate(tally.done + tally.skipped, input.bytes(), total, began));
      drawn = input.bytes();
    }
  };
  // Failures are counted when a chunk is flushed, so the reading stops after the chunk that
  // failed, not at the line. Refused lines do not stop it.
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
    // Set after the parse, so the line number holds whatever the parser put there.
    op.line = input.number();
    chunk.push_back(op);
    if (chunk.size() == kBatch) flush();
  }
  // The last chunk is seldom full. It is handed over after an interrupt too, as just stopped() is
  // tested here.
  if (!chunk.empty() && !stopped()) flush();
  if (progress) end_progress();
}

}  // namespace xoltool
