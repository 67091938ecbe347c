// The journal's checksum, the judge of a committed change and its redo.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btree/backup_mirror.h"
#include "btree/journal_file.h"
#include "btree/key_file_table.h"
#include "btree/node_format.h"
#include "btree/table_entry.h"
#include "platform/file_io.h"
#include "platform/mapped_read.h"

namespace xol::btree {
namespace {

// Fletcher-style sums over 64-bit words in four lanes (two vectors of two):
// cheap next to a node write, and any torn or foreign slot changes it.
class Checksum {
 public:
  void add(const void* bytes, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    Lanes a0 = a_[0], a1 = a_[1], b0 = b_[0], b1 = b_[1];
    // Each vector is loaded by itself: a copy into an array of two went
    // through the stack, a store and a load more for every 32 bytes.
    for (; length >= 2 * sizeof(Lanes); length -= 2 * sizeof(Lanes), p += 2 * sizeof(Lanes)) {
      a0 += lanes_at(p), a1 += lanes_at(p + sizeof(Lanes));
      b0 += a0, b1 += a1;
    }
    if (length > 0) {
      Lanes w[2];
      std::memset(w, 0, sizeof w);
      std::memcpy(w, p, length);
      a0 += w[0], a1 += w[1];
      b0 += a0, b1 += a1;
    }
    a_[0] = a0, a_[1] = a1, b_[0] = b0, b_[1] = b1;
  }
  std::uint64_t value() const {
    std::uint64_t v = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) v = (v ^ a_[i][j]) * 0x9E3779B97F4A7C15ull + b_[i][j];
    return v;
  }

 private:
  typedef std::uint64_t Lanes __attribute__((vector_size(16)));
  static Lanes lanes_at(const unsigned char* p) {
    Lanes w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  Lanes a_[2] = {{1, 2}, {3, 4}};
  Lanes b_[2] = {{0, 0}, {0, 0}};
};

std::uint32_t piece_sum(const unsigned char* bytes, std::size_t length) {
  Checksum sum;
  sum.add(bytes, length);
  const std::uint64_t v = sum.value();
  return static_cast<std::uint32_t>(v ^ v >> 32);
}

// The pieces of an entry: its bytes cut at the key file's sector
// boundaries.  Calls visit(piece index, first byte, length) for each.
template <typename Visit>
void for_each_piece(const JournalEntry& e, Visit visit) {
  int at = 0;
  for (int piece = 0; at < e.length && piece < kEntryPieces; ++piece) {
    const std::int64_t sector_end = (e.offset + at) / kSectorSize * kSectorSize + kSectorSize;
    const int length =
        static_cast<int>(std::min<std::int64_t>(sector_end - e.offset - at, e.length - at));
    visit(piece, at, length);
    at += length;
  }
}

// The furthest past the key file's end a change may write: every slot a
// node appended, and one node more for the step to a 5096 boundary past
// 2 GiB.
constexpr std::int64_t kMostGrowth = (kKeyFileSlots + 1) * std::int64_t{kNodeSize};

// Writes all of it, or stops at the first failure with *offset where the
// bytes stopped.
bool write_fully(int fd, const unsigned char* data, std::int64_t length, std::int64_t& offset) {
  while (length > 0) {
    long n = platform::file_pwrite(fd, data, static_cast<std::size_t>(length), offset);
    if (n <= 0) return false;
    data += n;
    offset += n;
    length -= n;
  }
  return true;
}

void find_changed(void* context) {
  ChangedRange& r = *static_cast<ChangedRange*>(context);
  int from = 0, to = r.length;
  // Whole blocks first (memcmp is vectorised), then words, then bytes.
  while (from + 64 <= to && std::memcmp(r.now + from, r.staged + from, 64) == 0) from += 64;
  while (to - 64 >= from && std::memcmp(r.now + to - 64, r.staged + to - 64, 64) == 0) to -= 64;
  std::uint64_t a, b;
  for (; from + 8 <= to; from += 8) {
    std::memcpy(&a, r.now + from, 8);
    std::memcpy(&b, r.staged + from, 8);
    if (a != b) break;
  }
  while (from < to && r.now[from] == r.staged[from]) ++from;
  for (; to - 8 >= from; to -= 8) {
    std::memcpy(&a, r.now + to - 8, 8);
    std::memcpy(&b, r.staged + to - 8, 8);
    if (a != b) break;
  }
  while (to > from && r.now[to - 1] == r.staged[to - 1]) --to;
  r.from = from;
  r.to = to;
}

std::uint32_t load_state(const JournalHeader* h) {
  return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
}

void store_state(JournalHeader* h, std::uint32_t state) {
  __atomic_store_n(&h->state, state, __ATOMIC_RELEASE);
}

}  // namespace

unsigned char* KeyFileHandle::data(int slot) const {
  return reinterpret_cast<unsigned char*>(header_) + kJournalDataOffset +
         static_cast<std::size_t>(slot) * kNodeSize;
}

std::uint64_t KeyFileHandle::checksum() const {
  const JournalHeader& h = *header_;
  Checksum sum;
  sum.add(&h.key_device, sizeof h.key_device);
  sum.add(&h.key_inode, sizeof h.key_inode);
  sum.add(&h.key_birth, sizeof h.key_birth);
  sum.add(&h.entry_count, sizeof h.entry_count);
  sum.add(h.entries, sizeof(JournalEntry) * h.entry_count);
  for (std::uint32_t i = 0; i < h.entry_count; ++i)
    sum.add(data(h.entries[i].slot), static_cast<std::size_t>(h.entries[i].length));
  return sum.value();
}

bool KeyFileHandle::read_in_place(int key_fd, const JournalEntry& e, unsigned char* out) const {
  std::memset(out, 0, static_cast<std::size_t>(e.length));
  if (e.offset >= key_size_) return true;  // past the end: nothing there yet
  const int present = static_cast<int>(std::min<std::int64_t>(e.length, key_size_ - e.offset));
  if (const unsigned char* in_place = mapped(e.offset, present))
    return platform::guarded_copy(out, in_place, static_cast<std::size_t>(present));
  return platform::file_pread(key_fd, out, static_cast<std::size_t>(present), e.offset) == present;
}

ChangedRange KeyFileHandle::changed_range(const JournalEntry& e) const {
  ChangedRange r{mapped(e.offset, e.length), data(e.slot), e.length, 0, e.length};
  if (r.now != nullptr &&
      !platform::guarded_run(r.now, static_cast<std::size_t>(e.length), find_changed, &r)) {
    r.from = 0;  // the file was cut short under the mapping: all of it
    r.to = e.length;
  }
  return r;
}

// Only the pieces the change alters get a sum: the others hold the same
// bytes before and after, so their after-image is what a redo finds.
bool KeyFileHandle::record_before_images(int key_fd, int count) {
  unsigned char copy[kNodeSize];
  for (int i = 0; i < count; ++i) {
    JournalEntry& e = header_->entries[i];
    std::memset(e.before, 0, sizeof e.before);
    const bool present = e.offset <= key_size_ - e.length;
    changed_[i] =
        present ? changed_range(e) : ChangedRange{nullptr, nullptr, e.length, 0, e.length};
    struct Sums {
      JournalEntry& e;
      const ChangedRange& changed;
      const unsigned char* bytes;
    } sums{e, changed_[i], present ? changed_[i].now : nullptr};
    const auto sum_pieces = [](void* context) {
      Sums& s = *static_cast<Sums*>(context);
      for_each_piece(s.e, [&](int piece, int at, int length) {
        if (at + length > s.changed.from && at < s.changed.to)
          s.e.before[piece] = piece_sum(s.bytes + at, static_cast<std::size_t>(length));
      });
    };
    // In place in the mapping where the bytes are all there (no copy);
    // otherwise read, with zeros past the end.
    if (sums.bytes != nullptr &&
        platform::guarded_run(sums.bytes, static_cast<std::size_t>(e.length), sum_pieces, &sums))
      continue;
    if (!read_in_place(key_fd, e, copy)) return false;
    changed_[i] = ChangedRange{nullptr, nullptr, e.length, 0, e.length};
    sums.bytes = copy;
    sum_pieces(&sums);
  }
  changes_known_ = count;
  return true;
}

JournalVerdict KeyFileHandle::judge(int key_fd) {
  if (header_ == nullptr) return JournalVerdict::kNone;
  const JournalHeader& h = *header_;
  if (load_state(header_) != kJournalCommitted ||
      !names(header_, KeyIdentity{key_device_, key_inode_, key_birth_}) ||
      h.entry_count > static_cast<std::uint32_t>(kKeyFileSlots))
    return JournalVerdict::kNone;
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const JournalEntry& e = h.entries[i];
    if (e.length <= 0 || e.length > kNodeSize || e.slot < 0 || e.slot >= kKeyFileSlots)
      return JournalVerdict::kNone;
  }
  // Torn or never finished: the change was not committed.
  if (checksum() != h.checksum) return JournalVerdict::kNone;
  const std::string path = journal_path();
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const JournalEntry& e = h.entries[i];
    // (key_size_ is the size the system gives: it leaves room for the sum.)
    if (e.offset < 0 || e.offset > key_size_ + (kMostGrowth - e.length)) {
      why_ = "the journal " + path + " is damaged: its committed change writes " +
             std::to_string(e.length) + " bytes at offset " + std::to_string(e.offset) +
             ", past the key file's end (" + std::to_string(key_size_) +
             " bytes) by more than a change can add; it is kept and not applied: move it away "
             "once you have kept a copy (the next change makes a new one)";
      return JournalVerdict::kRefused;
    }
  }
  // Applied only over the bytes it was made from: each sector piece holds
  // its before-image or already its after-image.
  unsigned char now[kNodeSize];
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const JournalEntry& e = h.entries[i];
    if (!read_in_place(key_fd, e, now)) {
      why_ = "the key file cannot be read to check the journal " + path + " against it";
      return JournalVerdict::kRefused;
    }
    const unsigned char* after = data(e.slot);
    const std::int64_t cut = h.apply_cut - 1;  // where a failed redo stopped, if one did
    bool fits = true;
    for_each_piece(e, [&](int piece, int at, int length) {
      const std::size_t n = static_cast<std::size_t>(length);
      if (!fits || std::memcmp(now + at, after + at, n) == 0 ||
          piece_sum(now + at, n) == e.before[piece])
        return;
      const std::int64_t start = e.offset + at;
      fits = cut > start && cut < start + length &&
             std::memcmp(now + at, after + at, static_cast<std::size_t>(cut - start)) == 0;
    });
    if (!fits) {
      why_ = "the journal " + path +
             " holds a committed change that is not of the key file's "
             "present state (the bytes at offset " +
             std::to_string(e.offset) +
             " are neither those it was made from nor those it writes: a copy of an older "
             "journal put back?); it is kept and not applied, as it would undo later changes: "
             "move it away once you have kept a copy (the next change makes a new one)";
      return JournalVerdict::kRefused;
    }
  }
  return JournalVerdict::kApplicable;
}

bool KeyFileHandle::write_changes(int key_fd, int index, std::int64_t* reached) const {
  const JournalEntry& e = header_->entries[index];
  const unsigned char* staged = data(e.slot);
  // The range found when the change was staged, or (a redo) found now.
  const ChangedRange r = index < changes_known_ ? changed_[index] : changed_range(e);
  *reached = e.offset + r.from;
  return r.from >= r.to || write_fully(key_fd, staged + r.from, r.to - r.from, *reached);
}

Result KeyFileHandle::apply(int key_fd, bool sync, std::int64_t* key_size) {
  const JournalHeader& h = *header_;
  begin_writes_in_place(key_fd);
  bool written = false;
  std::int64_t reached = 0;
  for (int attempt = 0; attempt < 2 && !written; ++attempt) {
    written = true;
    for (std::uint32_t i = 0; i < h.entry_count && written; ++i)
      written = write_changes(key_fd, static_cast<int>(i), &reached);
    changes_known_ = 0;  // a second attempt looks again
  }
  if (!written && writable_) header_->apply_cut = reached + 1;
  if (!written || (sync && platform::file_sync_data(key_fd) != 0)) {
    note_system_failure(key_fd, "written");
    return Result::kIoError;
  }
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const JournalEntry& e = h.entries[i];
    mirror_write(e.offset, data(e.slot), e.length);
    if (e.offset + e.length > *key_size) *key_size = e.offset + e.length;
  }
  key_size_ = *key_size;
  if (writable_)
    __atomic_store_n(&header_->key_size, static_cast<std::uint64_t>(*key_size), __ATOMIC_RELEASE);
  header_->apply_cut = 0;
  store_state(header_, kJournalIdle);
  ++header_->commits;
  return Result::kOk;
}

void KeyFileHandle::note_system_failure(int key_fd, const char* what) {
  const int error = errno;
  std::string path = slot_ != nullptr ? slot_->key_path : std::string();
  if (path.empty()) path = "open as descriptor " + std::to_string(key_fd);
  why_ = "the key file " + path + " could not be " + what + ": " + std::strerror(error);
  errno = error;
}

void KeyFileHandle::clear() const { store_state(header_, kJournalIdle); }

bool KeyFileHandle::committed() const { return load_state(header_) == kJournalCommitted; }

}  // namespace xol::btree
