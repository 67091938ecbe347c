// The entries of the process's key-file table (btree/key_file_table.h): one
// per key file in use, found by device and inode, or through the descriptor
// a caller has bound to it (btree/descriptor_binding.h).
//
// Fields are written with the table's mutex held.  Those an operation
// through a bound descriptor reads without the mutex (generation, uses,
// journal_checked, map, writable, key_map, key_mapped, mappable) are
// accessed atomically: a bound operation raises `uses` and then checks that
// `generation` is still the one it was bound with, and whoever lets go of
// the entry or of its journal turns `generation` first and then looks at
// `uses`, so one of the two always sees the other.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fork_safe_mutex.h"

namespace xol::btree {

// A count of waiting readers taken as left by killed readers, and the whole
// waits in a row in which the count did not move.
struct StaleCount {
  std::uint32_t count = 0;
  int streak = 0;
};

struct TableEntry {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth = 0;
  std::string key_path;  // the key file's name when the entry was made
  int pin = -1;          // keeps the key file's inode from being reused; -1: slot free
  int side = -1;         // the journal, -1 while there is none
  std::int64_t journal_checked = INT64_MIN / 2;  // last found in place (platform counter)
  void* map = nullptr;
  bool writable = false;
  // Operations holding the entry: raised under the table's mutex or by a
  // bound operation, lowered without it (releasing what the operation read),
  // so an entry seen unused after its generation turned is let go of by
  // nobody still reading it.
  int uses = 0;
  // Turned whenever the entry or its journal is let go of: bindings made
  // before no longer hold.  Kept when the slot is filled anew.
  std::uint32_t generation = 0;
  std::uint64_t last_use = 0;
  // The key file's read-only mapping, and the shorter ones it replaced.
  bool mappable = true;
  const unsigned char* key_map = nullptr;
  std::int64_t key_mapped = 0;
  // Process odd_pid made the change counter odd under a hold of the write
  // lock of `odd_fd`; the hold's end makes it even.  A forked child inherits
  // the note but not the hold: it only forgets it.
  bool odd_held = false;
  int odd_fd = -1;
  std::int32_t odd_pid = 0;
  std::int64_t odd_since = 0;  // when this hold made the counter odd (platform counter)
  // When this process's last hold of the write lock began, and until when
  // it asks for the lock no more, as writers of other processes waited for
  // that hold (btree/writer_queue.h).
  std::int64_t lock_hold_began = 0;
  std::int64_t writers_turn = 0;
  // A count of waiting searches that stayed put through many whole waits
  // of this process's writer: left by searches killed while waiting, not
  // waited for again (btree/writer_queue.h).
  StaleCount stale_search_waiters;
  // Writers counted as waiting for the lock that readers of this process
  // queued behind, a whole bound each time, while none came: taken as left
  // by writers killed while waiting, and not queued behind until `until`
  // (so that a live writer taken so by mistake is queued behind again soon).
  struct {
    std::uint32_t count = 0;
    int streak = 0;
    std::int64_t until = 0;
  } stale_writers_waiting;
  int retired_count = 0;
  struct {
    const void* map;
    std::int64_t length;
  } retired[16];
  // Journals let go of (removed or replaced at the key file's name) while
  // other threads may still have been reading them.
  int retired_journal_count = 0;
  struct {
    void* map;
    int side;
  } retired_journals[4];
};

constexpr int kKeyFileTableSize = 64;

extern platform::ForkSafeMutex key_file_table_mutex;
extern TableEntry key_file_table[kKeyFileTableSize];

// Whether no operation holds the entry.
inline bool slot_unused(const TableEntry& s) {
  return __atomic_load_n(&s.uses, __ATOMIC_SEQ_CST) == 0;
}

// Turns the entry's generation, so that no binding made before holds.
inline void turn_generation(TableEntry* s) {
  __atomic_fetch_add(&s->generation, 1, __ATOMIC_SEQ_CST);
}

}  // namespace xol::btree
