// Searches that take no lock: the time search and the last search walk the
// key file's nodes in place in its mapping while writers may be changing
// them, as the readers of the change counter, a seqlock (btree/README.md).
//
// A torn read can show any bytes, so every reference, count, index and
// depth met is checked before it is used; anything inconsistent means the
// walk is tried again, never a crash or an answer.  Node fields are read
// with relaxed atomic loads.  A search that meets a writer's hold waits for
// its end (btree/writer_queue.h); after a few failed tries it tells the
// caller to take the lock.  A key file with no journal, or read with
// positioned reads, is always searched under the lock.
#pragma once

#include <cstdint>

#include "xolsys.h"

namespace xol::btree {

enum class Unlocked {
  kAnswered,     // *outcome holds the answer
  kUnavailable,  // no journal or no mapping: searched under the lock only
  kBusy,         // a writer held the counter odd (or left it so) too long
  kUnsettled,    // the nodes kept changing under the walk
  kRefused,      // the descriptor was replaced behind the runtime: the search fails
};

Unlocked time_search_unlocked(int fd, std::int32_t id, const Timestamp& t, KeyRecord* r,
                              int* outcome);
Unlocked last_search_unlocked(int fd, std::int32_t id, KeyRecord* r, int* outcome);

// Under the read lock, after a search found the counter held odd: evens it
// when no change is committed (the writer that held it is gone).
void settle_after_busy(int fd);

// Tests: called at every node a walk enters, after its reference and count
// were checked and before its keys are read, and with -1 when a walk ends
// (before the counter is read again).  nullptr removes it.
using WalkHook = void (*)(std::int64_t node_offset);
void set_walk_hook(WalkHook hook);

}  // namespace xol::btree
