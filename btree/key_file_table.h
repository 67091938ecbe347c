// The key files this process uses: one entry each (btree/table_entry.h),
// found by device and inode, never by descriptor number, or through a
// descriptor bound to it (btree/descriptor_binding.h).  An entry holds the
// journal's mapping, a read-only mapping of the key file through which
// every node is read, and a pinning descriptor, so the inode cannot be
// reused by another file while the entry lives.  The table is bounded;
// entries nobody uses are evicted oldest first, those of removed key files
// first of all.
//
// The key file's mapping reaches well past its end (twice its size, at least
// 1 GiB), so the file grows into it; one that outgrows it has it extended in
// place or a longer one made (the shorter ones stay until the entry goes).
// Key files on file systems not known to be local are read with positioned
// reads.
//
// The journal is judged, trusted and named as btree/README.md explains; the
// first change makes it, searches never do.  A change refuses a key file with
// no name or more than one; a search through a second name is refused unless
// the journal beside it is the key file's own.
//
// Thread safety: the table is guarded by key_file_table_mutex, which a fork
// never leaves held.  A journal is used only under the key file's lock,
// except for its shared words (the change counter, the waiters' counts),
// which are accessed atomically by anyone.
#pragma once

#include <cstdint>
#include <string>

#include "btree/journal_format.h"
#include "btree/result.h"

namespace xol::btree {

// What a journal's committed change is to the key file.
enum class JournalVerdict {
  kNone,        // nothing committed (idle, torn, or of another file)
  kApplicable,  // to be redone (or read through)
  kRefused,     // damaged or stale: kept, never applied; why() says so
};

struct TableEntry;  // a table entry (btree/table_entry.h)

// The bytes [from, to) of `staged` that differ from `now` (from == to: none).
struct ChangedRange {
  const unsigned char* now;
  const unsigned char* staged;
  int length;
  int from;
  int to;
};

// This process's entry for the key file open as a descriptor (its journal
// and its mapping), held for one operation.
class KeyFileHandle {
 public:
  KeyFileHandle() = default;
  ~KeyFileHandle();
  KeyFileHandle(const KeyFileHandle&) = delete;
  KeyFileHandle& operator=(const KeyFileHandle&) = delete;

  // Finds or makes the entry of the key file open as key_fd: opens its
  // journal (a change creates it when there is none) and maps the key file
  // far enough for its present size.  A change needs write access to the
  // journal; a reader goes without one when there is none, or when the key
  // file has been removed; so does a change without `create` (completing
  // what a journal holds needs none when there is none).  Also returns the
  // key file's size.  On failure, why() says in words what was refused.
  //
  // Through a descriptor bound to its entry (btree/descriptor_binding.h) a
  // search asks the system nothing; a change checks the key file's identity
  // once per hold of the write lock; both check the journal's name at most
  // every 50 ms.
  // `bound` lets the operation in through a binding; reads under the lock
  // go the long way, which sees a file cut short under the process at once.
  Result open(int key_fd, bool for_change, std::int64_t* key_size, bool create = true,
              bool bound = true);
  const std::string& why() const { return why_; }

  // The journal, or nullptr when a reader goes without one.
  JournalHeader* header() const { return header_; }
  unsigned char* data(int slot) const;
  // Whether there is a journal (false: a reader goes without one).
  bool has_journal() const { return header_ != nullptr; }
  // Whether this process may write the journal.
  bool writable() const { return writable_; }
  // Writes the key file's identity into the journal's header.
  void stamp_identity() const;
  // The key file's mapped bytes at [offset, offset + length), when they lie
  // within the mapping and the file's size at open; nullptr otherwise.
  // Offsets come from the file: the test never adds to them.
  const unsigned char* mapped(std::int64_t offset, int length) const {
    return key_map_ != nullptr && offset >= 0 && length >= 0 && length <= key_mapped_ &&
                   offset <= key_mapped_ - length
               ? key_map_ + offset
               : nullptr;
  }
  std::int64_t mapped_length() const { return key_map_ != nullptr ? key_mapped_ : 0; }
  // Waits until the journal's bytes are on the storage (msync).
  bool sync() const;

  // The checksum of the change staged or committed: identity, entries and
  // their bytes.
  std::uint64_t checksum() const;
  // Stamps the first `count` staged entries with checksums of the bytes
  // now in their places (before the change reaches the file), and keeps
  // what each changes for apply.
  bool record_before_images(int key_fd, int count);
  // What the journal's committed change is to the key file as it is now
  // (checksum, identity, entries in bounds, each piece holding its before-
  // or after-image).
  JournalVerdict judge(int key_fd);
  // Writes the committed change's bytes to their places in the key file
  // (those that differ from what is there), mirrors them whole, and marks
  // the journal idle.  A failing write is tried once more; kIoError leaves
  // the journal committed for the next lock holder.
  // *key_size grows to cover what was written.
  Result apply(int key_fd, bool sync, std::int64_t* key_size);
  // Marks the journal idle without applying it.
  void clear() const;
  // Records in why() what the system said of a failed `what` ("written").
  void note_system_failure(int key_fd, const char* what);

  // The journal's change counter; nullptr when there is no journal.
  const std::uint64_t* change_count() const {
    return header_ != nullptr ? &header_->change_count : nullptr;
  }
  // Whether the journal is marked committed (without its checks).
  bool committed() const;
  // Whether a search may walk the key file's mapping without a lock.
  bool readable_in_place() const { return header_ != nullptr && key_map_ != nullptr; }
  // Whether this process holds the change counter odd (a hold of its own).
  bool holds_counter() const;
  // Under the read lock: evens a counter a killed writer left odd, when no
  // change is committed.
  void settle_change_count() const;
  // Makes the change counter odd before the first write in place under this
  // hold of key_fd's write lock (a full fence follows), unless it already is;
  // lets searches counted waiting through first.
  void begin_writes_in_place(int key_fd) const;

 private:
  bool open_bound(int key_fd, bool for_change, std::int64_t* key_size);
  void use_slot(TableEntry* slot, std::int64_t size);
  std::string journal_path() const;
  // Reads the key file's bytes at e's place into out, zeros past its end.
  bool read_in_place(int key_fd, const JournalEntry& e, unsigned char* out) const;
  // The bytes of entry e that differ from those in place in the key file
  // (all of them where it is not mapped).
  ChangedRange changed_range(const JournalEntry& e) const;
  // Writes those bytes of entry `index`; *reached: where the bytes stopped
  // when the write failed.
  bool write_changes(int key_fd, int index, std::int64_t* reached) const;

  TableEntry* slot_ = nullptr;
  JournalHeader* header_ = nullptr;
  bool writable_ = false;
  std::uint64_t key_device_ = 0;
  std::uint64_t key_inode_ = 0;
  std::uint64_t key_birth_ = 0;
  std::int64_t key_size_ = 0;
  std::string why_;
  const unsigned char* key_map_ = nullptr;
  std::int64_t key_mapped_ = 0;
  // What the first changes_known_ entries change, found when they were
  // stamped (record_before_images).
  ChangedRange changed_[kKeyFileSlots];
  int changes_known_ = 0;
};

}  // namespace xol::btree
