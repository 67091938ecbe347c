// One operation on a key file, as the node reads and writes see it.
//
// A change (insert, delete, update, an exported step, an allocation) is all
// or nothing: its writes are staged in the key file's journal, its reads see
// what it staged, and only when it succeeds is the journal committed and its
// images written to the key file.  A change that fails writes nothing.  A
// process killed after the commit leaves a committed journal: the next change
// by any process writes the images again first (redo), and a read meanwhile
// sees the key file through the journal, so nobody sees half a change.
//
// The node functions (btree/node_io.h) and the tree steps are handed the
// operation they work for.  The caller holds the key file's lock: exclusive
// for a change, shared (at least) for a read.
#pragma once

#include <cstdint>
#include <string>

#include "btree/key_file_table.h"
#include "platform/mapped_read.h"
#include "xolsys.h"

namespace xol::btree {

class Operation {
 public:
  // kInspect reads as kRead does, but goes on without the journal when the
  // journal is refused (the checker reads the key file itself then).
  // kRecover completes a committed change as kChange does, and makes no
  // journal when there is none.
  enum class Mode { kRead, kChange, kInspect, kRecover };

  Operation(int key_fd, Mode mode);
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Opens the journal and recovers a change a dead process left: a change
  // redoes it, a read reads through it.  A read goes on without a journal
  // when there is none; a journal that is refused (not trusted, unreadable)
  // fails a read as it fails a change, with why() saying so.
  Result begin();
  // Why begin or finish failed, in words ("" when the outcome says it all).
  const std::string& why() const { return file_.why(); }
  // Ends a change: commits what was staged when the steps succeeded, or when
  // the one thing wrong is a key not found (the reshapes made on the way
  // down stay, as they always have); otherwise discards it.  Returns the
  // operation's outcome.
  Result finish(bool steps_ok);

  int fd() const { return fd_; }
  bool is_change() const { return mode_ == Mode::kChange; }
  // Whether begin completed a change that a dead process had committed.
  bool recovered() const { return recovered_; }
  // Whether reads see a committed change that could not be written yet.
  bool reading_through_journal() const { return overlay_; }
  // The key file's size with the staged or committed writes.
  std::int64_t size() const { return end_; }

  bool read(std::int64_t offset, void* out, int length);
  // The node at `offset`, for reading only: while guarded steps run
  // (run_read, run_change), the image staged in the journal or else the node
  // in place in the key file's mapping; otherwise copied into `buffer`.
  // nullptr when it cannot be read.  A view of a node in place shows the
  // file, not what the change stages for that node later.
  const KeyNode* view(std::int64_t offset, KeyNode* buffer);
  // Runs `steps` with faults on the key file's mapping turned into a return
  // of false (the file was shrunk under it), so nodes can be read in place.
  template <typename Steps>
  bool run_guarded(Steps& steps) {
    const unsigned char* map = file_.mapped(0, 0);
    if (map == nullptr || mapped_length_ == 0) {
      steps();
      return true;
    }
    guarded_ = true;
    bool ok = platform::guarded_run(
        map, static_cast<std::size_t>(mapped_length_), [](void* s) { (*static_cast<Steps*>(s))(); },
        &steps);
    guarded_ = false;
    return ok;
  }
  bool write(std::int64_t offset, const void* data, int length);
  // Places a zero node at the end, as an append would (two past 2 GiB when
  // the end is not on a node boundary), and returns its reference.
  bool allocate(NodeRef* ref);

  // Records why the steps failed (the first reason counts).
  void fail(Result why) {
    if (failure_ == Result::kOk) failure_ = why;
  }

 private:
  // Entries staged by this change, or committed by a dead one when reads
  // go through the journal.
  int entries_seen() const;
  // The last entry (staged by this change, or committed by a dead one when
  // reads go through the journal) that covers any of these bytes: a redo
  // writes entries in order, so its bytes are the ones that count.
  const JournalEntry* covering(std::int64_t offset, int length) const;
  // Copies over `out` (the bytes at `offset` as the key file holds them)
  // what the entries covering part of them hold, in order.
  void patch(std::int64_t offset, unsigned char* out, int length) const;

  int fd_;
  Mode mode_;
  KeyFileHandle file_;    // the journal and the mapping
  int staged_ = 0;        // entries of the change so far
  bool overlay_ = false;  // reads go through a committed journal
  bool recovered_ = false;
  bool guarded_ = false;  // a guarded read runs: nodes may be read in place
  std::int64_t mapped_length_ = 0;
  std::int64_t end_ = 0;   // size of the file with the staged writes
  std::int64_t size_ = 0;  // size of the file itself
  Result failure_ = Result::kOk;
};

// Notes, in words, why an operation failed, for the tools' failure lines
// (platform/last_reason.h): `why` when given, else what the outcome means.
void note_outcome(Result outcome, const std::string& why = {});

// Runs `steps(Operation&)` (returning bool) as one change of the key file open as key_fd
// and returns 0 when it was committed, 1 otherwise.  The steps run guarded,
// so they may read nodes in place, and must hold nothing that needs
// destroying or releasing.
template <typename Steps>
int run_change(int key_fd, Steps steps) {
  Operation access(key_fd, Operation::Mode::kChange);
  Result outcome = access.begin();
  if (outcome == Result::kOk) {
    bool ok = false;
    auto body = [&] { ok = steps(access); };
    if (!access.run_guarded(body)) access.fail(Result::kIoError);  // the file was cut short
    outcome = access.finish(ok);
  }
  if (outcome != Result::kOk) note_outcome(outcome, access.why());
  return outcome == Result::kOk ? 0 : 1;
}

// Runs `steps(Operation&)` as one read, through a committed change a dead process left,
// and returns what they return, or `failed` when the key file was shrunk
// under its mapping.
template <typename Value, typename Steps>
Value run_read(int key_fd, Value failed, Steps steps) {
  Operation access(key_fd, Operation::Mode::kRead);
  if (Result refused = access.begin(); refused != Result::kOk) {
    note_outcome(refused, access.why());
    return failed;
  }
  Value result = failed;
  auto body = [&] { result = steps(access); };
  if (!access.run_guarded(body)) result = failed;
  if (result == failed) note_outcome(Result::kDamaged);
  return result;
}

}  // namespace xol::btree
