// Readers queued at a writer's hold of a key file, so that neither side
// starves.
//
// A writer may hold the write lock for a run of changes (a load, a batch,
// any caller of the _lock forms), and the change counter stays odd from its
// first write in place until the hold ends.  A search that takes no lock and
// finds the counter odd spins a few microseconds, then counts itself in the
// journal's search_waiters and sleeps on the counter's low half (a futex in
// the shared mapping); the writer wakes the sleepers when the hold ends and
// gives them a turn (search_turn): three times as long as the hold was, at
// least 20 us and at most 1 ms, during which no writer begins writing in
// place; then it lets those still counted through, for at most 200 us more.
// A search thus waits at most for the hold in progress, and a writer whose
// holds make searches wait leaves them most of the time (waking them takes
// a part of each turn).
//
// Readers that ask the runtime for the read lock queue the same way: one
// that meets a writer's hold counts itself in lock_waiters, watches
// release_seq for some microseconds and then sleeps on it.  The writer gives
// them a turn (reader_turn) as long as its hold, at most 1 ms, before it
// lets go of the lock, and turns release_seq after.  A writer about to ask
// for the lock waits out that turn and then counts itself in
// writers_waiting; readers asking for the read lock meanwhile queue behind
// it (for at most 1 ms), since readers whose holds overlap would keep it out
// of the kernel's lock for good.  While readers hold the lock, the writer
// asks again every microsecond or so for a while before it sleeps in the
// kernel's wait; while another writer holds it, it sleeps on release_seq
// too.  Those asleep count in lock_sleepers, and a writer letting go makes
// a wake-up call only when some are.  No turn cuts short a longer one
// already running.
//
// A writer that lets go while writers of other processes wait asks again
// only after their turn, as long as its hold, which follows the readers'
// and the searches' turns: writers share the lock.
//
// A reader killed while counted leaves its count behind; a writer that waits
// many whole bounds with no count moving takes those as gone, and waits for
// them, or gives them a turn, no more.  A writer killed while waiting for
// the lock leaves its count in writers_waiting: a process whose readers
// queued behind it for the whole bound three times in a row, while no
// writer let go of the lock, queues behind that count no more for 100 ms.
// Queued readers and writers note the time in queue_looked when they queue
// and before each sleep (readers also now and then while they spin; a
// writer whose lock readers hold long naps rather than wait in the kernel,
// to look): with no look for 20 ms, writers give the counted readers no
// turn, the counted sleepers no wake-up call and the counted writers no
// writers' turn (a process killed while queued would otherwise cost every
// later hold all three).
// A counter left odd by a killed writer is found by a sleeping search that
// sees no writer holding the lock: it then takes the read lock and evens
// the counter (btree/optimistic_search.h).
#pragma once

#include <cstdint>

#include "btree/journal_format.h"

namespace xol::btree {

struct TableEntry;

// A search's count in search_waiters, from the moment it first found the
// counter odd until its walk is done.  Journals mapped read-only cannot be
// counted in: their searches sleep in short naps instead.
class SearchWaiter {
 public:
  SearchWaiter() = default;
  ~SearchWaiter() { leave(); }
  SearchWaiter(const SearchWaiter&) = delete;
  SearchWaiter& operator=(const SearchWaiter&) = delete;
  void enter(JournalHeader* header, bool writable);
  void leave();
  bool counted() const { return header_ != nullptr; }

 private:
  JournalHeader* header_ = nullptr;
};

enum class HoldWait {
  kEnded,       // the counter is even and no change is committed: walk now
  kCommitted,   // even, but a committed change waits for a writer
  kOwnHold,     // this process holds the counter odd: only the lock helps
  kWriterGone,  // odd, and nobody holds the write lock: a killed writer's
};

// Waits until the hold in progress on the key file open as fd ends; *value
// is the counter's value then.  `own_hold` tells whether this process is
// the holder.
HoldWait wait_for_hold_end(int fd, JournalHeader* header, bool writable, bool own_hold,
                           SearchWaiter* waiter, std::uint64_t* value);

// A writer about to make the counter odd: waits out the searches' turn and
// lets counted searches through.
void let_searches_through(TableEntry* slot, JournalHeader* header);
// A hold that made the counter odd at `hold_began` (platform counter; 0:
// unknown) ended, the counter even again: wakes the searches waiting and
// gives them their turn.  Reads the clock only when searches wait; a count
// this process took as left by killed searches gets neither.
void wake_searches(TableEntry* slot, JournalHeader* header, std::int64_t hold_began);

// Counts of what the queues did in this process, so tests can show that a
// count left by a killed waiter stops costing anything.  Relaxed atomics.
enum class QueueEvent {
  kSearchTurn,        // a turn given to searches at the end of a hold
  kQueuedWholeBound,  // a reader queued behind waiting writers for the whole bound
  kReaderTurn,        // a turn given to readers queued for the lock
  kWritersTurn,       // a turn left to writers of other processes waiting for the lock
  kWake,              // a wake-up call to readers and writers asleep in the queue
  kCount
};
std::int64_t queue_event_count(QueueEvent event);

// Follows the runtime's locks of key files (platform::set_lock_observer);
// `unlocking_hook` is called before each unlock.
void follow_locks(void (*unlocking_hook)(int fd));

}  // namespace xol::btree
