// The change journal of a key file: a side file named after the key file
// with "-journal" appended, holding the node images of the change in
// progress.  The key file's own format is never touched; the journal is what
// makes a change all or nothing.
//
// A change stages its node images here, commits, and only then writes them
// to the key file; the next lock holder redoes a committed change a dead
// process left (btree/README.md: the journal as a redo log).  This file owns
// the journal's bytes.
//
// Layout (all little-endian), 8192 + 64 x 5096 bytes:
//
//   off  size  field
//     0     8  magic         "XOLKJNL1"
//     8     4  version       3 (a build that knows only 1 or 2 refuses this one)
//    12     4  state         0 idle, 1 committed: the entries must be written
//    16     8  key_device    the key file's device, inode and birth: a journal
//    24     8  key_inode     left by a key file since replaced (also by a new
//    56     8  key_birth     file that got the same inode) is not applied
//    32     4  entry_count   entries of the committed change
//    36     4  capacity      slots of the data area (64)
//    40     8  checksum      over the identity, the entries and their bytes
//    48     8  commits       changes committed through this journal
//    64     8  change_count  odd while a writer changes nodes in place under
//                            the write lock; searches that take no lock read
//                            it before and after their walk.  Its low half
//                            (bytes 64-67) is also the word searches sleep on
//                            while it is odd
//    72     8  key_size      the key file's size as the last change left it
//    80     4  search_waiters  searches that take no lock, waiting for the
//                            writer's hold to end or walking after it
//    84     4  lock_waiters  readers queued for the read lock
//    88     4  release_seq   turned by each end of a hold that readers wait
//                            for: the word queued readers sleep on
//    92     4  writers_waiting  writers waiting for the write lock: readers
//                            asking for the read lock queue behind them
//    96     8  apply_cut     1 + the key-file offset where a redo that failed
//                            midway stopped writing (0: none): the sector
//                            piece holding it may be part before-image, part
//                            after-image
//   104     8  search_turn   until this time (CLOCK_MONOTONIC, ns) writers let
//                            searches walk: three times the last hold that
//                            made them wait, at most 1 ms (btree/writer_queue.h)
//   112     8  reader_turn   the same for readers queued for the read lock
//                            (once the last hold)
//   120     4  lock_sleepers  readers and writers queued for the lock that
//                            sleep on release_seq: a writer that finds none
//                            makes no wake-up call
//   124     4  queue_looked  when a process queued for the lock last showed
//                            itself alive (CLOCK_MONOTONIC, ms, low 32 bits):
//                            as it queued or before a sleep (a reader also
//                            now and then while it spins).  Counts of queued
//                            readers, sleepers and waiting writers with no
//                            such look for 20 ms were left by processes
//                            killed while queued
//   128  4096  entries[64]   offset (8) in the key file, length (4), slot (4),
//                            before[12] (4 each): a checksum of each piece of
//                            the bytes there before the change, one piece per
//                            512-byte sector of the key file the entry covers
//  8192     -  slots[64]     5096 bytes each: an entry's bytes
//
// The identity is stamped when the journal is made and at every commit;
// key_birth is the key file's birth time in nanoseconds since 1970 where the
// file system keeps one, else its inode generation, else 0
// (platform::file_birth).  When a committed journal is applied, and when it
// is refused, is the judge's (btree/journal.cpp, explained in
// btree/README.md).  A journal whose first 4096 bytes are all zero was linked
// before its bytes reached the storage: it counts as absent.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "xolsys.h"

namespace xol::btree {

constexpr int kKeyFileSlots = 64;
constexpr std::uint32_t kJournalVersion = 3;
constexpr std::uint32_t kJournalIdle = 0;
constexpr std::uint32_t kJournalCommitted = 1;
constexpr char kJournalMagic[8] = {'X', 'O', 'L', 'K', 'J', 'N', 'L', '1'};
constexpr char kJournalSuffix[] = "-journal";

constexpr int kSectorSize = 512;
constexpr int kEntryPieces = 12;  // 5096 bytes touch at most 11 sectors

struct JournalEntry {
  std::int64_t offset;                 // where the bytes go in the key file
  std::int32_t length;                 // 5096 for a node, 36 for a record, 4 for the root
  std::int32_t slot;                   // data slot holding them
  std::uint32_t before[kEntryPieces];  // per sector piece: the bytes before the change
};

struct JournalHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t state;
  std::uint64_t key_device;
  std::uint64_t key_inode;
  std::uint32_t entry_count;
  std::uint32_t capacity;
  std::uint64_t checksum;
  std::uint64_t commits;
  std::uint64_t key_birth;        // what the file system does not reuse with the inode
  std::uint64_t change_count;     // accessed atomically only
  std::uint64_t key_size;         // accessed atomically only
  std::uint32_t search_waiters;   // accessed atomically only
  std::uint32_t lock_waiters;     // accessed atomically only
  std::uint32_t release_seq;      // accessed atomically only
  std::uint32_t writers_waiting;  // accessed atomically only
  std::int64_t apply_cut;
  std::int64_t search_turn;     // accessed atomically only
  std::int64_t reader_turn;     // accessed atomically only
  std::uint32_t lock_sleepers;  // accessed atomically only
  std::uint32_t queue_looked;   // accessed atomically only
  JournalEntry entries[kKeyFileSlots];
};

constexpr std::size_t kJournalDataOffset = 8192;
constexpr std::size_t kJournalSize =
    kJournalDataOffset + static_cast<std::size_t>(kKeyFileSlots) * XOL_BTREE_NODE_SIZE;

static_assert(sizeof(JournalEntry) == 64);
static_assert(offsetof(JournalEntry, before) == 16);
static_assert(offsetof(JournalHeader, version) == 8);
static_assert(offsetof(JournalHeader, state) == 12);
static_assert(offsetof(JournalHeader, key_device) == 16);
static_assert(offsetof(JournalHeader, key_inode) == 24);
static_assert(offsetof(JournalHeader, entry_count) == 32);
static_assert(offsetof(JournalHeader, capacity) == 36);
static_assert(offsetof(JournalHeader, checksum) == 40);
static_assert(offsetof(JournalHeader, commits) == 48);
static_assert(offsetof(JournalHeader, key_birth) == 56);
static_assert(offsetof(JournalHeader, change_count) == 64);
static_assert(offsetof(JournalHeader, key_size) == 72);
static_assert(offsetof(JournalHeader, search_waiters) == 80);
static_assert(offsetof(JournalHeader, lock_waiters) == 84);
static_assert(offsetof(JournalHeader, release_seq) == 88);
static_assert(offsetof(JournalHeader, writers_waiting) == 92);
static_assert(offsetof(JournalHeader, apply_cut) == 96);
static_assert(offsetof(JournalHeader, search_turn) == 104);
static_assert(offsetof(JournalHeader, reader_turn) == 112);
static_assert(offsetof(JournalHeader, lock_sleepers) == 120);
static_assert(offsetof(JournalHeader, queue_looked) == 124);
static_assert(offsetof(JournalHeader, entries) == 128);
static_assert(sizeof(JournalHeader) == 128 + 64 * kKeyFileSlots);
// The sleeping word is the change counter's low half.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(JournalHeader) <= kJournalDataOffset);

}  // namespace xol::btree
