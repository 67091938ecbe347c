// The key files this process uses: their change journals (the side-file
// layout is in btree/journal_format.h) and read-only mappings of the key
// files themselves, through which every node is read.
//
// One entry serves every descriptor of a key file in the process: a table
// keyed by the file's device and inode, never by descriptor number, holds the
// journal's mapping, the key file's mapping and a pinning descriptor of the
// key file, so the inode cannot be freed and reused by another file while
// its entry lives.  The table is bounded; entries nobody uses are evicted
// oldest first, and those of removed key files when another file comes in.
//
// The key file's mapping reaches well past the file's end (twice its size,
// at least 1 GiB), so the file grows into it; a file that outgrows it has it
// extended in place, or a longer one made (the shorter ones stay until the
// entry goes, as other threads may be reading them).  Key files on file
// systems not known to be local (platform::mapping_is_coherent) are read
// with positioned reads.
//
// The journal is trusted exactly as far as the key file (platform/side_file.h);
// one that is not, or cannot be read, refuses every operation with its reason
// rather than being passed over.  Searches never make a journal; the first
// change does, with the key file's group and mode less write for others.  A
// journal names the key file it belongs to by device, inode and birth
// (platform::file_birth), from its making on: a journal that names another
// file (left by a key file since removed, whose inode a new one got) is never
// applied, and the next change takes it over for the present file.
//
// One key file, one journal: the journal is found by the key file's name, so
// a key file must have exactly one.  A change refuses a key file that no
// longer has a name (removed or replaced under the process: the change would
// be lost with it) and one with more than one (a hard link: each name would
// find its own journal).  A search through a second name is refused too,
// unless the journal beside that name is the key file's own: a committed
// change beside the other name would be missed; so is a key file mounted by
// itself at its name.  The journal is looked for at its name at most every
// 50 ms, so one removed, replaced or moved away under a running process is
// let go of within that while.  The key file's name is the one it had when
// its entry was made: a key file is renamed only with its journal and while
// no process has it open.
//
// Descriptors are bound to their entries (btree/descriptor_binding.h): an
// operation through a bound descriptor finds its entry without the mutex and
// without asking the system, reading the key file's size from the journal
// (which every change keeps exact under the write lock).
//
// Thread safety: the table is guarded by a mutex, which a fork never leaves
// held.  A journal itself is used only under the key file's whole-file lock:
// exclusive to stage and apply a change, shared to read a committed one.  Its
// change counter is the exception: searches that take no lock read it
// (atomically) at any time.
//
// The change counter is odd from a writer's first write in place under one
// hold of the write lock until that hold ends (the runtime's unlock or close
// of the descriptor tells the table), so a run of changes under one hold is
// seen whole or not at all.  A counter left odd by a killed writer is made
// even by the next writer once it has redone the committed change, or by a
// search holding the read lock when no change is committed.
#pragma once

#include <cstdint>
#include <string>

#include "btree/journal_format.h"

namespace xol::btree {

// Why a key-file operation failed; collapses to the design's codes at the
// exported functions.
enum class Result {
  kOk,
  kNotFound,    // no record with that key: a delete or update returns 1
  kIoError,     // a read or write of the key file failed
  kDamaged,     // a node that cannot be part of a sound tree
  kNoJournal,   // the side file cannot be made, opened, read or trusted
  kTooLarge,    // a change touching more nodes than a journal holds
  kNoName,      // the key file was removed or replaced: reopen it by name
  kManyNames,   // the key file has more than one name (a hard link, a mount)
  kStaleDescriptor,  // the descriptor was closed or replaced behind the runtime
};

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
  const std::uint64_t* change_count() const;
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

// Whether the environment variable `name` is "1" (read anew each call).
bool setting_is_on(const char* name);

// Whether key-file changes wait for the storage (fsync ordering) so that a
// power loss is covered too: XOL_KEY_FILE_SYNC=1 in the environment.
bool sync_writes();

}  // namespace xol::btree
