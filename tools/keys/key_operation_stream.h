// The operations xolkey reads from its input (batch, load, "search -"): a
// line at a time, run in chunks whose runs of searches share a read lock and
// runs of changes a write lock, so memory stays the same whatever the
// input's length; and their tally.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/keys/key_input.h"
#include "tools/keys/key_operations.h"

namespace xoltool {

// The words of a line, split at blanks.
std::vector<std::string> split_words(const std::string& line);

// The totals of a run over the input.
struct Tally {
  std::string source = "standard input";  // as messages name the input
  std::size_t done = 0, skipped = 0, refused = 0, failed = 0;
  std::size_t problems() const { return refused + failed; }

  // Prints a done line, warns of any other with its input line.
  void take(const Operation& op, const Outcome& out, bool print_done);
  void refuse_line(std::size_t line, const std::string& why);
};

// Runs a chunk of operations: runs of searches share a read lock, runs of
// changes a write lock.
void run_chunk(KeySession& session, const std::vector<Operation>& ops, const Switches& switches,
               bool print_done, Tally* tally);

// Makes an operation of a line (its number given); false with *error (""
// to pass the line over silently) when it does not make one.
using LineParser = std::function<bool(const std::string& line, std::size_t number, Operation* op,
                                      std::string* error)>;

// Feeds the operations `parse` makes of the input's lines to run_chunk, a
// chunk at a time.  A line that parse refuses is reported with its number
// and run no further; with stop_at_failure, the first change that fails
// ends the run; SIGINT or SIGTERM ends it after the chunk (interrupted()).
// With `progress`, draws the progress on a terminal.
void stream_input(KeySession& session, const Switches& switches, bool print_done,
                  const LineParser& parse, bool progress, InputLines& input, Tally& tally);

}  // namespace xoltool
