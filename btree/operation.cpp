// Staging, commit and recovery of key-file changes, and reads through them.
#include "btree/operation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btree/descriptor_binding.h"
#include "btree/node_format.h"
#include "btree/settings.h"
#include "platform/file_io.h"
#include "platform/last_reason.h"
#include "platform/mapped_read.h"

namespace xol::btree {
namespace {

const KeyNode kZeroNode{};

// A change that failed asks the system for the key file's identity again
// at the next change of the hold.
void forget_checked_hold(int fd) {
  if (hold_of(fd) == Hold::kChecked) set_hold(fd, Hold::kExclusive);
}

}  // namespace

Operation::Operation(int key_fd, Mode mode) : fd_(key_fd), mode_(mode) {}

void note_outcome(Result outcome, const std::string& why) {
  if (outcome != Result::kOk && !why.empty()) return platform::note_reason(why);
  const char* text = "";
  switch (outcome) {
    case Result::kOk:
      return;
    case Result::kNotFound:
      text = "no record with that key";
      break;
    case Result::kIoError:
      text = "the key file could not be read or written";
      break;
    case Result::kDamaged:
      text = "the key file is damaged or cut short (its checker names the fault)";
      break;
    case Result::kNoJournal:
      text =
          "the journal beside the key file (keys.dat-journal) cannot be made, opened or "
          "trusted";
      break;
    case Result::kTooLarge:
      text = "the change touches more nodes than a journal holds";
      break;
    case Result::kNoName:
      text = "the key file was removed or replaced while open: open it again by name";
      break;
    case Result::kManyNames:
      text = "the key file has more than one name (hard links): remove the other names";
      break;
    case Result::kStaleDescriptor:
      text =
          "the descriptor was closed or replaced behind the runtime: open the key file again "
          "with vyr_openf";
      break;
  }
  platform::note_reason(text);
}

Result Operation::begin() {
  const bool change = mode_ == Mode::kChange || mode_ == Mode::kRecover;
  Result r = file_.open(fd_, change, &size_, mode_ == Mode::kChange, mode_ == Mode::kChange);
  end_ = size_;
  mapped_length_ = file_.mapped_length();
  if (r != Result::kOk) {
    // The checker reads the key file by itself when the journal is refused
    // (positioned reads: no entry was made).
    if (mode_ == Mode::kInspect && (r == Result::kNoJournal || r == Result::kManyNames))
      return Result::kOk;
    return r;
  }
  const JournalVerdict verdict = file_.judge(fd_);
  if (verdict == JournalVerdict::kRefused) {
    // Damaged or stale: kept for the operator, never applied; the checker
    // reads the key file by itself.
    return mode_ == Mode::kInspect ? Result::kOk : Result::kNoJournal;
  }
  if (verdict == JournalVerdict::kNone) {
    // A change marked committed that fails its checks was never committed
    // by this library (torn, or of another file): it is not applied.
    if (change && file_.header() != nullptr && file_.header()->state != kJournalIdle) file_.clear();
    return Result::kOk;
  }
  if (!change) {
    overlay_ = true;
    const JournalHeader& h = *file_.header();
    for (std::uint32_t i = 0; i < h.entry_count; ++i)
      if (h.entries[i].offset + h.entries[i].length > end_)
        end_ = h.entries[i].offset + h.entries[i].length;
    return Result::kOk;
  }
  r = file_.apply(fd_, file_.has_journal() && sync_writes(), &size_);
  if (r != Result::kOk) return r;
  end_ = size_;
  recovered_ = true;
  return Result::kOk;
}

int Operation::entries_seen() const {
  return overlay_ ? static_cast<int>(file_.header()->entry_count) : staged_;
}

const JournalEntry* Operation::covering(std::int64_t offset, int length) const {
  if (staged_ == 0 && !overlay_) return nullptr;
  const JournalHeader& h = *file_.header();
  for (int i = entries_seen() - 1; i >= 0; --i) {
    const JournalEntry& e = h.entries[i];
    if (e.offset < offset + length && offset < e.offset + e.length) return &e;
  }
  return nullptr;
}

void Operation::patch(std::int64_t offset, unsigned char* out, int length) const {
  const JournalHeader& h = *file_.header();
  for (int i = 0, count = entries_seen(); i < count; ++i) {
    const JournalEntry& e = h.entries[i];
    const std::int64_t from = std::max(offset, e.offset);
    const std::int64_t to = std::min(offset + length, e.offset + e.length);
    if (from < to)
      std::memcpy(out + (from - offset), file_.data(e.slot) + (from - e.offset),
                  static_cast<std::size_t>(to - from));
  }
}

namespace {

bool is_exactly(const JournalEntry* e, std::int64_t offset, int length) {
  return e != nullptr && e->offset == offset && e->length == length;
}

}  // namespace

bool Operation::read(std::int64_t offset, void* out, int length) {
  const JournalEntry* last = covering(offset, length);
  if (is_exactly(last, offset, length)) {
    std::memcpy(out, file_.data(last->slot), static_cast<std::size_t>(length));
    return true;
  }
  bool ok = false;
  if (const unsigned char* mapped = file_.mapped(offset, length)) {
    ok = platform::guarded_copy(out, mapped, static_cast<std::size_t>(length));
  } else {
    ok = platform::file_pread(fd_, out, static_cast<std::size_t>(length), offset) == length;
  }
  if (!ok) {
    fail(Result::kIoError);
    return false;
  }
  if (last != nullptr) patch(offset, static_cast<unsigned char*>(out), length);
  return true;
}

const KeyNode* Operation::view(std::int64_t offset, KeyNode* buffer) {
  if (guarded_ && offset % alignof(KeyNode) == 0) {
    // The image staged (or committed) for the node in the journal, or the
    // node in place when nothing staged covers it; else it is put together.
    const JournalEntry* last = covering(offset, kNodeSize);
    if (is_exactly(last, offset, kNodeSize))
      return reinterpret_cast<const KeyNode*>(file_.data(last->slot));
    if (last == nullptr) {
      if (const unsigned char* mapped = file_.mapped(offset, kNodeSize))
        return reinterpret_cast<const KeyNode*>(mapped);
    }
  }
  return read(offset, buffer, kNodeSize) ? buffer : nullptr;
}

bool Operation::write(std::int64_t offset, const void* data, int length) {
  if (mode_ != Mode::kChange || file_.header() == nullptr || length <= 0 || length > kNodeSize) {
    fail(Result::kIoError);
    return false;
  }
  // Bytes inside the last entry that covers them (the node again, or a
  // record of a node staged whole) change that entry, which a redo writes
  // after the others; other bytes get an entry of their own.
  JournalHeader& h = *file_.header();
  const JournalEntry* e = covering(offset, length);
  if (e == nullptr || offset < e->offset || offset + length > e->offset + e->length) {
    if (staged_ == kKeyFileSlots) {
      fail(Result::kTooLarge);
      return false;
    }
    h.entries[staged_] = JournalEntry{offset, length, staged_, {}};
    e = &h.entries[staged_++];
  }
  std::memcpy(file_.data(e->slot) + (offset - e->offset), data, static_cast<std::size_t>(length));
  if (offset + length > end_) end_ = offset + length;
  return true;
}

bool Operation::allocate(NodeRef* ref) {
  const std::int64_t end = end_;
  if (end < 4) return false;  // bytes 0-3 belong to the root reference
  if (!write(end, &kZeroNode, kNodeSize)) return false;
  if (end <= INT32_MAX) {
    *ref = static_cast<NodeRef>(end);
    return true;
  }
  std::int64_t number = end / kNodeAlign;
  if (number * kNodeAlign != end) {
    // Past 2 GiB a node must start on a 5096 boundary: the next one up.
    ++number;
    if (!write(number * kNodeAlign, &kZeroNode, kNodeSize)) return false;
  }
  if (number > static_cast<std::int64_t>(INT32_MAX) + 1) return false;  // beyond any NodeRef
  *ref = static_cast<NodeRef>(-number);
  return true;
}

Result Operation::finish(bool steps_ok) {
  const Result outcome = steps_ok ? Result::kOk : failure_;
  if (!steps_ok && failure_ != Result::kNotFound) {
    forget_checked_hold(fd_);
    return outcome == Result::kOk ? Result::kIoError : outcome;
  }
  if (staged_ == 0) return outcome;
  JournalHeader& h = *file_.header();
  file_.stamp_identity();
  h.entry_count = static_cast<std::uint32_t>(staged_);
  Result r = Result::kOk;
  if (!file_.record_before_images(fd_, staged_)) {
    file_.note_system_failure(fd_, "read");
    r = Result::kIoError;
  }
  h.checksum = file_.checksum();
  // Blocks for the growth first: a full disk then fails the change before
  // anything is committed.
  if (r == Result::kOk && end_ > size_) {
    const int e = platform::file_reserve(fd_, size_, end_ - size_);
    if (e != 0 && e != EOPNOTSUPP) {
      errno = e;
      file_.note_system_failure(fd_, "grown");
      r = Result::kIoError;
    }
  }
  const bool sync = file_.has_journal() && sync_writes();
  if (r == Result::kOk && sync && !file_.sync()) {
    file_.note_system_failure(fd_, "journalled");
    r = Result::kIoError;
  }
  if (r == Result::kOk) {
    h.apply_cut = 0;
    __atomic_store_n(&h.state, kJournalCommitted, __ATOMIC_RELEASE);
    if (sync && !file_.sync()) {
      file_.note_system_failure(fd_, "journalled");
      r = Result::kIoError;
    }
  }
  if (r == Result::kOk) r = file_.apply(fd_, sync, &size_);
  staged_ = 0;
  if (r != Result::kOk) forget_checked_hold(fd_);
  return r != Result::kOk ? r : outcome;
}

}  // namespace xol::btree
