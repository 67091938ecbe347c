/*
 * Sorts key records within a memory budget, spilling to a scratch file when they do not fit. add()
 * collects records and writes each full batch out as a sorted run; finish_input() then sorts what
 * is in memory or, if there are runs, sets up a merge through a heap of run indexes. After that
 * next() hands the records out in order, and rewind() starts the same output again. A failed read
 * while merging sets failed_, which makes both refuse from then on.
 */
#include "btree/sorted_runs.h"

#include <algorithm>
#include <cerrno>

#include "btree/node_io.h"
#include "platform/file_io.h"
#include "platform/unnamed_file.h"

namespace xol::btree {
namespace {

constexpr std::size_t kFewestRecords = 4096;
// This floor can exceed the budget: 8 runs at a capacity of 4096 would get 512 records each, but
// get 1024, 8192 in all.
constexpr std::size_t kFewestMerged = 1024;  // a run's buffer while merging

// The line number breaks ties, so records with equal id and start come out in input order although
// std::sort is not stable and they may lie in different runs.
bool line_record_less(const LineRecord& a, const LineRecord& b) {
  if (a.record.id != b.record.id) return a.record.id < b.record.id;
  if (!time_equal(a.record.start, b.record.start))
    return time_before(a.record.start, b.record.start);
  return a.line < b.line;
}

// Moves all `count` bytes, or false with errno set.
template <typename Transfer>
bool transfer_all(Transfer transfer, unsigned char* data, std::size_t count, std::int64_t at) {
  while (count > 0) {
    const long n = transfer(data, count, at);
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the scratch file ends early: cut short under us
      return false;
    }
    data += n;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SortedRuns::SortedRuns(std::string folder, std::size_t memory)
    : folder_(std::move(folder)), capacity_(std::max(kFewestRecords, memory / sizeof(LineRecord))) {
  memory_.reserve(capacity_);
}

SortedRuns::~SortedRuns() {
  if (fd_ >= 0) platform::file_close(fd_);
}

bool SortedRuns::write_run() {
  if (fd_ < 0 && (fd_ = platform::open_unnamed_file(folder_)) < 0) return false;
  std::sort(memory_.begin(), memory_.end(), line_record_less);
  const std::size_t bytes = memory_.size() * sizeof(LineRecord);
  auto write = [&](unsigned char* data, std::size_t count, std::int64_t at) {
    return platform::file_pwrite(fd_, data, count, at);
  };
  if (!transfer_all(write, reinterpret_cast<unsigned char*>(memory_.data()), bytes, end_))
    return false;
  const auto count = static_cast<std::int64_t>(memory_.size());
  // Position and count are stored twice: refill() advances one pair, while the other stays fixed
  // so that start_merge() can begin again.
  runs_.push_back(Run{end_, count, end_, count, {}, 0});
  end_ += static_cast<std::int64_t>(bytes);
  memory_.clear();
  return true;
}

bool SortedRuns::add(const KeyRecord& record, std::uint64_t line) {
  if (memory_.size() == capacity_ && !write_run()) return false;
  memory_.push_back(LineRecord{record, line});
  ++records_;
  return true;
}

bool SortedRuns::refill(Run& run) {
  // The reserved capacity sets the size of each read, so finish_input() must reserve before the
  // first refill.
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>(run.left, static_cast<std::int64_t>(run.buffer.capacity())));
  run.buffer.resize(count);
  run.next = 0;
  auto read = [&](unsigned char* data, std::size_t n, std::int64_t at) {
    return platform::file_pread(fd_, data, n, at);
  };
  const std::size_t bytes = count * sizeof(LineRecord);
  if (!transfer_all(read, reinterpret_cast<unsigned char*>(run.buffer.data()), bytes, run.at)) {
    failed_ = true;
    return false;
  }
  run.at += static_cast<std::int64_t>(bytes);
  run.left -= static_cast<std::int64_t>(count);
  return true;
}

// Heap order: the run whose next record comes first on top.
bool SortedRuns::lower(std::size_t a, std::size_t b) const {
  // The operands are swapped because the standard heap functions put the greatest element on top.
  // Both runs must have an unread record in their buffers.
  return line_record_less(runs_[b].buffer[runs_[b].next], runs_[a].buffer[runs_[a].next]);
}

bool SortedRuns::finish_input() {
  if (runs_.empty()) {
    std::sort(memory_.begin(), memory_.end(), line_record_less);
    return true;
  }
  if (!memory_.empty() && !write_run()) return false;
  std::vector<LineRecord>().swap(memory_);  // the runs' buffers share its memory now
  const std::size_t share = std::max(kFewestMerged, capacity_ / runs_.size());
  for (Run& run : runs_) run.buffer.reserve(share);
  return start_merge();
}

bool SortedRuns::start_merge() {
  heap_.clear();
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    runs_[r].at = runs_[r].first;
    runs_[r].left = runs_[r].count;
    if (!refill(runs_[r])) return false;
    heap_.push_back(r);
  }
  auto order = [this](std::size_t a, std::size_t b) { return lower(a, b); };
  std::make_heap(heap_.begin(), heap_.end(), order);
  return true;
}

bool SortedRuns::rewind() {
  if (failed_) return false;
  memory_next_ = 0;
  return runs_.empty() || start_merge();
}

// False means either the end or a failed read; failed_ tells them apart.
bool SortedRuns::next(LineRecord* out) {
  if (failed_) return false;
  if (runs_.empty()) {
    if (memory_next_ == memory_.size()) return false;
    *out = memory_[memory_next_++];
    return true;
  }
  if (heap_.empty()) return false;
  auto order = [this](std::size_t a, std::size_t b) { return lower(a, b); };
  // Must come before run.next moves: the comparison reads each run's current record, and the heap
  // has to be consistent with those while it is popped.
  std::pop_heap(heap_.begin(), heap_.end(), order);
  Run& run = runs_[heap_.back()];
  *out = run.buffer[run.next++];
  if (run.next == run.buffer.size()) {
    if (run.left == 0) {
      heap_.pop_back();
      return true;
    }
    // The heap is left unrestored here, which failed_ keeps later calls from using.
    if (!refill(run)) return false;
  }
  std::push_heap(heap_.begin(), heap_.end(), order);
  return true;
}

}  // namespace xol::btree
