// The journal's header as the table reads and makes it (the layout is in
// btree/journal_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "btree/journal_format.h"

namespace xol::btree {

// The key file a journal belongs to.
struct KeyIdentity {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t birth;
};

// What the bytes at the head of a journal file are.
enum class JournalKind {
  kOurs,      // a journal of this version
  kBlank,     // all zero: linked before its bytes reached the storage
  kOlderIdle, // an idle journal of an earlier version: nothing to complete
  kForeign,   // anything else: not a journal this version may touch
};
JournalKind journal_kind(const JournalHeader* h);

// Fills a new journal's mapping: an idle header stamped with the
// KeyIdentity `context` points to (a platform::SideFileInit).
void initialise_journal(void* mapping, std::size_t size, const void* context);

void stamp(JournalHeader* h, const KeyIdentity& id);
bool names(const JournalHeader* h, const KeyIdentity& id);

}  // namespace xol::btree
