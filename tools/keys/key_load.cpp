/*
 * Loads a whole input by sorting it and writing a new key file that takes the old one's place.
 * load_in_bulk decides beforehand whether this way is open; bulk_load then sorts the input without
 * holding the locks, takes them, checks the key file and merges its records with the sorted ones
 * into the new file. Because other processes may open the key file in the meantime, the holders
 * are looked up again after the locks are taken and once more before the replacement. If one turns
 * up, a plain load falls back to inserts from the same sorted runs.
 */
#include "tools/keys/key_load.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "btree/bulk_load.h"
#include "btree/checker.h"
#include "platform/file_io.h"
#include "tools/keys/key_records.h"
#include "tools/keys/key_replace.h"
#include "tools/support/tool_support.h"

namespace xoltool {
namespace {

constexpr std::size_t kDefaultMemory = 32u << 20;
constexpr std::size_t kFewestMemory = 64u << 10;
constexpr std::size_t kInsertChunk = 64;  // records a hold when loading by inserts

// XOL_LOAD_MEMORY: bytes of records the sort keeps in memory (a number,
// optionally with K, M or G); 0 with *why for a value that is none.
std::size_t sort_memory(std::string* why) {
  const char* text = std::getenv("XOL_LOAD_MEMORY");
  if (text == nullptr || *text == '\0') return kDefaultMemory;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  const std::string unit = end;
  // An unknown unit gives scale 0, which the test below refuses before it divides by it.
  const unsigned long long scale = unit == ""    ? 1
                                   : unit == "K" ? 1ull << 10
                                   : unit == "M" ? 1ull << 20
                                   : unit == "G" ? 1ull << 30
                                                 : 0;
  // strtoull accepts a minus sign and wraps the value, hence the test for '-'. Dividing the limit
  // of 2^40 by the scale keeps the product from overflowing: with G the largest number is 1024.
  // "32K" is refused as 32768 is below 65536.
  if (errno != 0 || end == text || *text == '-' || scale == 0 || value > (1ull << 40) / scale ||
      value * scale < kFewestMemory) {
    *why = std::string("XOL_LOAD_MEMORY '") + text +
           "' is no size from 64K (a number of bytes, or with K, M or G)";
    return 0;
  }
  return static_cast<std::size_t>(value * scale);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The slash is kept: "/data/keys" gives "/data/", and a bare "keys" gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string with_reason(const std::string& text, int error) {
  return error != 0 ? text + ": " + std::strerror(error) : text;
}

// The hold of the locks begin_changes took, until released.
class ChangeHold {
 public:
  // Made after begin_changes has succeeded, as it starts out held; each return from bulk_load then
  // ends the changes exactly once, also when give_way released them early.
  explicit ChangeHold(const LoadSession& session) : session_(session) {}
  ~ChangeHold() { release(); }
  ChangeHold(const ChangeHold&) = delete;
  ChangeHold& operator=(const ChangeHold&) = delete;
  void release() {
    if (held_) session_.end_changes();
    held_ = false;
  }

 private:
  const LoadSession& session_;
  bool held_ = true;
};

// The sorted input loaded one insert at a time into the key file as it is.
bool load_by_inserts(const LoadSession& session, xol::btree::SortedRuns& runs,
                     std::string* failure) {
  // The runs may already have been read through by the writing of a new file, so the reading
  // starts over from the first record.
  if (!runs.rewind()) {
    *failure = with_reason("cannot read the load's sorted records beside " + session.path, errno);
    return false;
  }
  std::vector<xol::btree::LineRecord> chunk;
  xol::btree::LineRecord next{};
  for (;;) {
    const bool more = runs.next(&next);
    if (more) chunk.push_back(next);
    // A full chunk goes out at once and the rest at the end: 150 records make chunks of 64, 64 and
    // 22.
    if ((!more || chunk.size() == kInsertChunk) && !chunk.empty()) {
      // A false from insert means stop, not a failure to read the runs, so no reason is set here.
      if (!session.insert(chunk)) return true;
      chunk.clear();
    }
    if (!more) break;
  }
  if (runs.failed()) {
    *failure = with_reason("cannot read the load's sorted records beside " + session.path, errno);
    return false;
  }
  return true;
}

// Another process has the key file open, and would go on with the old file
// if it were replaced: --rebuild refuses, a plain load inserts the sorted
// records instead.
bool give_way(const LoadSession& session, const std::string& holders, ChangeHold& hold,
              xol::btree::SortedRuns& runs, std::string* failure) {
  if (session.rebuild) {
    *failure = "the key file " + session.path + " is open in " + holders +
               ": stop them first; nothing was loaded";
    return false;
  }
  // The hold for the replacement ends before the inserts start, since they are made in holds of
  // their own, a chunk at a time.
  hold.release();
  return load_by_inserts(session, runs, failure);
}

// Why write_loaded_tree stopped, naming the file it could not read or write.
std::string fault_text(const xol::btree::BulkLoadResult& result, const std::string& path) {
  switch (result.fault) {
    case xol::btree::BulkLoadResult::Fault::kRuns:
      return with_reason("cannot read the load's sorted records beside " + path, result.error);
    case xol::btree::BulkLoadResult::Fault::kStored:
      return "cannot read the records of the key file " + path +
             ": a node is damaged or cannot be read";
    default:
      return with_reason("cannot write the new key file beside " + path, result.error);
  }
}

// Reads every line into the sort; false with *failure when the sort's runs
// cannot be written or the input cannot be read.
bool sort_input(const LoadSession& session, InputLines& input, bool progress,
                std::chrono::steady_clock::time_point began, xol::btree::SortedRuns* runs,
                std::string* failure) {
  const std::size_t total = input.size();
  // The bar needs a known size, which a pipe does not have, and a terminal on standard error.
  progress = progress && total > 0 && ::isatty(2) == 1;
  std::size_t drawn = 0;
  std::string line;
  while (!interrupted() && input.next(&line)) {
    std::string why;
    KeyRecord record{};
    if (!line_to_parse(line, &why) || !parse_load_line(line, input.number(), &record, &why)) {
      // An empty reason marks a blank line, a comment or the header, which are passed over without
      // being counted as refused.
      if (!why.empty()) session.refuse_line(input.number(), why);
      continue;
    }
    if (!runs->add(record, input.number())) {
      *failure =
          with_reason("cannot write the load's sorted records beside " + session.path, errno);
      return false;
    }
    // Redrawn after each hundredth of the input, so for 5,000,000 bytes at most once in 50,000,
    // and again at the very end.
    if (progress && (input.bytes() - drawn >= total / 100 || input.bytes() == total)) {
      draw_progress(
          input.bytes(), total,
          records_rate(static_cast<std::size_t>(runs->records()), input.bytes(), total, began));
      drawn = input.bytes();
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  if (input.failed() && !interrupted()) {
    *failure = with_reason("cannot read " + input.name(), errno);
    return false;
  }
  // An interrupted input is not finished: the caller sees the interrupt and drops the runs.
  if (!interrupted() && !runs->finish_input()) {
    *failure = with_reason("cannot write the load's sorted records beside " + session.path, errno);
    return false;
  }
  return true;
}

}  // namespace

bool parse_load_line(const std::string& line, std::size_t number, KeyRecord* record,
                     std::string* error) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  // The line must hold a character that is not blank, as compare throws when `first` is npos;
  // sort_input sees to it by calling line_to_parse first. Any first line that begins with "id" or
  // "ID" counts as a header.
  if (number == 1 && (line.compare(first, 2, "id") == 0 || line.compare(first, 2, "ID") == 0))
    return false;  // a header line
  return parse_key_line(line, record, error);
}

bool load_in_bulk(const LoadSession& session, std::string* refusal) {
  const int fd = session.begin_changes();
  if (fd < 0) {
    if (session.rebuild)
      *refusal = with_reason("cannot lock the key file " + session.path + " for writing", errno);
    return false;  // a plain load's inserts say why
  }
  // Just the answer 1 lets a plain load go the bulk way; any other answer leaves it to the
  // inserts.
  const int empty = xol::btree::key_file_is_empty(fd);
  const std::string holders = key_file_holders(session.path);
  // The locks are not kept while the input is read, which may take long, so the answer is
  // provisional and bulk_load looks again.
  session.end_changes();
  if (session.rebuild && !holders.empty()) {
    *refusal = "the key file " + session.path + " is open in " + holders +
               ": stop them first, or load without --rebuild";
    return false;
  }
  return session.rebuild || (empty == 1 && holders.empty());
}

bool bulk_load(const LoadSession& session, InputLines& input, bool progress, std::size_t* loaded,
               std::string* failure) {
  *loaded = 0;
  const std::size_t memory = sort_memory(failure);
  if (memory == 0) return false;
  // From here an interrupt is noticed through interrupted() at the points that test it, so that
  // the scratch and new files are cleaned up on the way out.
  catch_interrupts();
  xol::btree::SortedRuns runs(folder_of(session.path), memory);
  const auto began = std::chrono::steady_clock::now();
  if (!sort_input(session, input, progress, began, &runs, failure)) return false;
  // An interrupt is no failure: the result is true with *loaded still 0.
  if (interrupted()) return true;

  const int fd = session.begin_changes();
  if (fd < 0) {
    *failure = with_reason("cannot lock the key file " + session.path + " for writing", errno);
    return false;
  }
  ChangeHold hold(session);
  if (const std::string holders = key_file_holders(session.path); !holders.empty())
    return give_way(session, holders, hold, runs, failure);
  // A change a killed writer left is completed first, and the records are
  // taken over only from a sound tree.
  const xol::btree::KeyFileReport report = xol::btree::check_key_file(fd, nullptr, true);
  // A sound tree is not enough: a journal text in the report also stops the load, and serves as
  // the reason.
  if (!report.ok || !report.journal.empty()) {
    *failure = "the key file " + session.path + " is not rebuilt: " +
               (report.ok ? report.journal : "it is damaged: " + report.problem);
    return false;
  }
  // Cleared so that with_reason does not add the reason of some earlier call when the failing one
  // leaves errno alone.
  errno = 0;
  xol::platform::FileRewrite rewrite(session.path.c_str());
  // The new file takes over the old one's access before any record is written into it, so that the
  // rename does not change who can open the key file.
  if (rewrite.fd() < 0 || xol::platform::take_access_of(fd, rewrite.fd()) != 0) {
    *failure = with_reason("cannot make a new file beside " + session.path, errno);
    return false;
  }
  const bool draw = progress && ::isatty(2) == 1;
  // The writing places the records already held as well as the new ones, so 1000 held and 500
  // sorted make a total of 1500.
  const auto total = static_cast<std::size_t>(report.records) + runs.records();
  std::size_t drawn = 0;
  const xol::btree::BulkLoadResult result = xol::btree::write_loaded_tree(
      rewrite.fd(), report.records > 0 ? fd : -1, runs, session.allow_duplicates,
      [&](const xol::btree::LineRecord& repeated) {
        if (session.skip_existing) return session.skip();
        session.refuse_line(repeated.line, key_held_text(repeated.record));
      },
      [&](std::int64_t placed) {
        const auto done = static_cast<std::size_t>(placed);
        if (draw && (done - drawn >= total / 100 || done == total)) {
          draw_progress(done, total, records_rate(done, done, total, began) + " (writing)");
          drawn = done;
        }
      });
  if (draw) std::fprintf(stderr, "\n");
  if (result.fault != xol::btree::BulkLoadResult::Fault::kNone) {
    *failure = fault_text(result, session.path);
    return false;
  }
  if (interrupted()) return true;  // the new file goes with `rewrite`
  // Writing can take long and the locks do not keep a process from opening the file, so the
  // holders are looked up right before the rename. Giving way here leaves the new file to be
  // removed with `rewrite`.
  if (const std::string holders = key_file_holders(session.path); !holders.empty())
    return give_way(session, holders, hold, runs, failure);
  errno = 0;
  if (!replace_key_file(rewrite, session.path)) {
    *failure = with_reason("cannot put the new file in place of " + session.path, errno);
    return false;
  }
  *loaded = static_cast<std::size_t>(result.loaded);
  return true;
}

}  // namespace xoltool
