// The journal beside a key file, as the table finds, opens and makes it:
// "<key file>-journal", trusted exactly as far as the key file
// (platform/side_file.h), made by the first change with the key file's group
// and mode less write for others, and looked for at its name again at most
// every 50 ms (kJournalRecheck); and what a journal's head is, and whose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "btree/journal_format.h"
#include "btree/result.h"
#include "btree/table_entry.h"
#include "platform/clock.h"
#include "platform/side_file.h"

namespace xol::btree {

// The key file a journal belongs to.
struct KeyIdentity {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t birth;
};

// What the bytes at the head of a journal file are.
enum class JournalKind {
  kOurs,       // a journal of this version
  kBlank,      // all zero: linked before its bytes reached the storage
  kOlderIdle,  // an idle journal of an earlier version: nothing to complete
  kForeign,    // anything else: not a journal this version may touch
};
JournalKind journal_kind(const JournalHeader* h);

// Fills a new journal's mapping: an idle header stamped with the
// KeyIdentity `context` points to (a platform::SideFileInit).
void initialise_journal(void* mapping, std::size_t size, const void* context);

// Writes the key file's identity into the header; whether the header names
// that key file.
void stamp(JournalHeader* h, const KeyIdentity& id);
bool names(const JournalHeader* h, const KeyIdentity& id);

// A search asks again only after a while, as the stat costs a quarter of a
// search that takes no lock; so does a change under a hold whose identity was
// checked.  A journal removed under running processes (which its refusals
// tell operators not to do) is thus let go of within that while.
constexpr std::int64_t kJournalRecheck = platform::kCounterFrequency / 20;  // 50 ms

// Whether the entry's journal is to be looked for at its name again.
inline bool recheck_due(const TableEntry& s, std::int64_t now) {
  return now - __atomic_load_n(&s.journal_checked, __ATOMIC_RELAXED) >= kJournalRecheck;
}

// Whether the entry's journal is still the one at the key file's name (not
// removed, replaced or moved away), asking the system only when due.
bool journal_checked_in_place(TableEntry* s);

// Opens the key file's journal into the entry, making it when `create` is
// set and there is none.  kOk with no journal when there is none and none is
// to be made.  Called with the table locked (with `create`, under the write
// lock).
Result open_journal(TableEntry* s, const platform::FileIdentity& like, bool create,
                    std::string* why);

// Unmaps a journal and closes its descriptor (side < 0: none).
void close_journal(void* map, int side);

}  // namespace xol::btree
