// The external sort of a bulk load: records in the order they were read,
// handed back in key order.
//
// Records gather in memory up to a bound; a full buffer is sorted and
// written as one run to a scratch file with no name (a killed load leaves
// nothing), and the runs are merged as they are read back.  Records with
// equal keys come back in the order they were added (each carries its
// input line), so the first of them is the one read first.  Memory stays
// within the bound however many records: the buffer while reading, a share
// of it for each run while merging (at least 1024 records a run, so past
// about 700 runs, some 5 x 10^8 records at 32 MiB, the merge takes more).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xolsys.h"

namespace xol::btree {

// A record with the input line it came from.
struct LineRecord {
  KeyRecord record;
  std::uint64_t line;
};

class SortedRuns {
 public:
  // Runs are written to a scratch file in `folder`; `memory` bytes of
  // records are sorted at a time (at least a few thousand records' worth).
  SortedRuns(std::string folder, std::size_t memory);
  ~SortedRuns();
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;

  // false when a run cannot be written (errno says why).
  bool add(const KeyRecord& record, std::uint64_t line);
  // Ends the input and prepares the merge; false when the last run cannot
  // be written.
  bool finish_input();
  // The next record in key order; false at the end or when a run cannot be
  // read (failed() then, errno says why).
  bool next(LineRecord* out);
  bool failed() const { return failed_; }
  // Starts the merge again from the first record.
  bool rewind();

  std::uint64_t records() const { return records_; }
  // Runs written to the scratch file (0: everything was sorted in memory).
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    std::int64_t first;  // its first byte in the scratch file
    std::int64_t count;  // its records
    std::int64_t at;     // next unread byte in the scratch file
    std::int64_t left;   // records not yet read into the buffer
    std::vector<LineRecord> buffer;
    std::size_t next = 0;  // first record of the buffer not handed out
  };
  bool write_run();
  bool refill(Run& run);
  bool start_merge();
  bool lower(std::size_t a, std::size_t b) const;

  std::string folder_;
  std::size_t capacity_;  // records in memory at a time
  int fd_ = -1;
  std::int64_t end_ = 0;  // bytes written to the scratch file
  std::vector<LineRecord> memory_;
  std::size_t memory_next_ = 0;  // merge from memory when there are no runs
  std::vector<Run> runs_;
  std::vector<std::size_t> heap_;  // runs with records left, smallest first
  std::uint64_t records_ = 0;
  bool failed_ = false;
};

}  // namespace xol::btree
