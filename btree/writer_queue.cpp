// The queues of searches and lock readers at a writer's hold.
#include "btree/writer_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "btree/descriptor_binding.h"
#include "btree/table_entry.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/futex.h"
#include "platform/sleep.h"

namespace xol::btree {
namespace {

constexpr int kSpins = 256;  // pauses (a few microseconds) before a search sleeps
constexpr std::int64_t kLetThrough = platform::kCounterFrequency / 5000;  // 200 us
constexpr std::int64_t kSleep = 2000000;        // ns a counted reader sleeps between looks
constexpr std::int64_t kNap = 200000;           // ns an uncounted one does
constexpr std::int64_t kLongestTurn = 1000000;  // ns: the longest readers' turn
constexpr std::int64_t kShortestTurn = 20000;   // ns: the shortest searches' turn
constexpr int kSpinRounds = 64;  // rounds of 64 pauses a queued reader watches before it sleeps
constexpr std::int64_t kSleepAbove = 50000;  // ns of a turn left worth a sleep
// A search's turn is three times the hold that made it wait (waking the
// searches takes a while of it); readers queued for the lock get once the
// hold, so that a writer of single changes beside them keeps its pace.
constexpr int kSearchTurnTimes = 3;
constexpr int kReaderTurnTimes = 1;
constexpr std::int64_t kDrain = 50000;  // ns a queued writer asks again before it sleeps
// ms with no look after which the queue's counts are taken as left by
// killed processes: a queued process looks at least every few
// milliseconds (its sleeps are bounded at kSleep).
constexpr std::int32_t kLooksFresh = 20;

std::atomic<std::int64_t> queue_events[static_cast<int>(QueueEvent::kCount)];

void count_event(QueueEvent event) {
  queue_events[static_cast<int>(event)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t load_counter(const JournalHeader* h) {
  return __atomic_load_n(&h->change_count, __ATOMIC_SEQ_CST);
}

// The counter's low half, the word searches sleep on.
const std::uint32_t* counter_word(const JournalHeader* h) {
  return reinterpret_cast<const std::uint32_t*>(&h->change_count);
}

bool committed(const JournalHeader* h) {
  return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == kJournalCommitted;
}

// Waits while readers are counted, at most kLetThrough.  A count that
// stays put through kStaleWaits whole waits in a row is taken as left by
// readers killed while counted: noted in *stale, it is not waited for again
// while it is not exceeded.
constexpr int kStaleWaits = 16;

void let_through(std::uint32_t* count, StaleCount* stale) {
  std::uint32_t c = __atomic_load_n(count, __ATOMIC_SEQ_CST);
  std::uint32_t noted = __atomic_load_n(&stale->count, __ATOMIC_RELAXED);
  if (c < noted) __atomic_store_n(&stale->count, noted = c, __ATOMIC_RELAXED);
  if (c == 0 || c <= noted) return;
  const std::uint32_t first = c;
  bool moved = false;
  const std::int64_t deadline = platform::counter_now() + kLetThrough;
  for (int round = 0; c > noted; ++round) {
    if (platform::counter_now() >= deadline) {
      const int streak = moved ? 0 : __atomic_load_n(&stale->streak, __ATOMIC_RELAXED) + 1;
      __atomic_store_n(&stale->streak, streak, __ATOMIC_RELAXED);
      if (streak >= kStaleWaits) __atomic_store_n(&stale->count, c, __ATOMIC_RELAXED);
      return;
    }
    if (round < kSpins) {
      platform::spin_pause();
    } else {
      platform::yield_thread();
    }
    const std::uint32_t now = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    moved = moved || now != first;
    c = now;
  }
  __atomic_store_n(&stale->streak, 0, __ATOMIC_RELAXED);
}

JournalHeader* header_of(const TableEntry* s) {
  return static_cast<JournalHeader*>(__atomic_load_n(&s->map, __ATOMIC_ACQUIRE));
}

bool writable(const TableEntry* s) { return __atomic_load_n(&s->writable, __ATOMIC_RELAXED); }

// A process queued for the lock shows it is alive as it queues and before
// each sleep (a reader also now and then while it spins).  The time is
// kept, not a count of looks: a process that has not looked at the queue
// for a while must still see at once whether anybody else did.
std::uint32_t milliseconds(std::int64_t counter) {
  return static_cast<std::uint32_t>(counter / (platform::kCounterFrequency / 1000));
}

void look(JournalHeader* h) {
  __atomic_store_n(&h->queue_looked, milliseconds(platform::counter_now()), __ATOMIC_SEQ_CST);
}

// Whether a process queued for the lock looked within kLooksFresh (or
// after `now` was read).  Counts of queued readers, of sleepers and of
// waiting writers are acted on only then: a reader or writer killed while
// queued leaves its counts for good, and every later hold would give it a
// turn and a wake-up call otherwise.  (The count of queued readers alone
// cannot tell: a writer that lets go finds the same live readers queued
// behind it at every hold.)
bool queue_alive(const JournalHeader* h, std::int64_t now) {
  const std::uint32_t looked = __atomic_load_n(&h->queue_looked, __ATOMIC_SEQ_CST);
  return static_cast<std::int32_t>(milliseconds(now) - looked) <= kLooksFresh;
}

// Waits until *turn (a CLOCK_MONOTONIC time) has passed: the readers'
// turn after a hold that made them wait.  A time further ahead than a turn
// lasts is not one this code wrote: not waited for.  A turn found over is
// set to 0, so the writers after need not read the clock for it.
void wait_for_turn(std::int64_t* turn) {
  for (int round = 0;; ++round) {
    std::int64_t until = __atomic_load_n(turn, __ATOMIC_ACQUIRE);
    if (until == 0) return;
    const std::int64_t left = until - platform::counter_now();
    if (left <= 0 || left > kLongestTurn) {
      __atomic_compare_exchange_n(turn, &until, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
      return;
    }
    if (left > kSleepAbove) {
      platform::sleep_microseconds(left / 1000);
    } else if (round < kSpins) {
      platform::spin_pause();
    } else {
      platform::yield_thread();
    }
  }
}

// After a hold that began at `began` (0: unknown), ending `now`, that
// readers waited for: their turn, `times` as long as the hold, at least
// `shortest` and at most kLongestTurn.  A turn already running that lasts
// longer is kept: the hold of another writer that slipped in before it
// began must not cut it short.
void give_turn(std::int64_t* turn, std::int64_t began, std::int64_t now, std::int64_t shortest,
               int times) {
  const std::int64_t held = began != 0 ? now - began : 0;
  const std::int64_t until = now + std::clamp<std::int64_t>(times * held, shortest, kLongestTurn);
  std::int64_t running = __atomic_load_n(turn, __ATOMIC_ACQUIRE);
  while ((running < until || running > now + kLongestTurn) &&
         !__atomic_compare_exchange_n(turn, &running, until, false, __ATOMIC_RELEASE,
                                      __ATOMIC_ACQUIRE)) {
  }
}

// Writers counted as waiting for the lock, less those this process took
// as killed while waiting, for as long as that note holds (a count that
// fell below the note lowers it).
std::uint32_t writers_waiting(const JournalHeader* h, TableEntry* s) {
  const std::uint32_t w = __atomic_load_n(&h->writers_waiting, __ATOMIC_SEQ_CST);
  auto& stale = s->stale_writers_waiting;
  std::uint32_t noted = __atomic_load_n(&stale.count, __ATOMIC_RELAXED);
  if (noted == 0) return w;
  if (__atomic_load_n(&stale.until, __ATOMIC_RELAXED) <= platform::counter_now()) {
    __atomic_store_n(&stale.count, 0u, __ATOMIC_RELAXED);  // the note ran out
    return w;
  }
  if (w < noted) __atomic_store_n(&stale.count, noted = w, __ATOMIC_RELAXED);
  return w - noted;
}

// Whether a reader asking for the read lock lets a waiting writer go first:
// a writer waits, and the readers' turn is over.
bool writer_first(const JournalHeader* h, TableEntry* s) {
  return writers_waiting(h, s) != 0 &&
         __atomic_load_n(&h->reader_turn, __ATOMIC_ACQUIRE) <= platform::counter_now();
}

// A reader that queued behind waiting writers for the whole bound, and
// then took the lock with no writer having let go of it meanwhile, and the
// count unchanged: those writers never came.  After a few such waits in a
// row their count is noted as stale for kStaleFor.
constexpr int kStaleQueues = 3;
constexpr std::int64_t kStaleFor = 100000000;  // ns

void note_queue(TableEntry* s, bool writers_never_came, std::uint32_t count) {
  auto& stale = s->stale_writers_waiting;
  if (!writers_never_came) {
    __atomic_store_n(&stale.streak, 0, __ATOMIC_RELAXED);
    return;
  }
  const int streak = __atomic_load_n(&stale.streak, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(&stale.streak, streak, __ATOMIC_RELAXED);
  if (streak < kStaleQueues) return;
  __atomic_store_n(&stale.until, platform::counter_now() + kStaleFor, __ATOMIC_RELAXED);
  __atomic_store_n(&stale.count, count, __ATOMIC_RELAXED);
  __atomic_store_n(&stale.streak, 0, __ATOMIC_RELAXED);
}

// The runtime's lock calls on a bound key file.

// The entry of the writer between its before_lock and its locked: counted
// in writers_waiting meanwhile (its use raised).
thread_local TableEntry* waiting_writer = nullptr;

bool before_lock(int fd, bool exclusive) {
  TableEntry* s = acquire_bound(fd);
  if (s == nullptr) return false;
  JournalHeader* h = header_of(s);
  if (!exclusive) {
    // Behind a waiting writer: readers whose holds overlap would keep it
    // out.  Not in the readers' turn.
    const bool queue = h != nullptr && writer_first(h, s);
    __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
    return queue;
  }
  if (h != nullptr) wait_for_turn(&h->reader_turn);
  wait_for_turn(&s->writers_turn);
  if (h == nullptr || !writable(s)) {
    __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
    return false;
  }
  __atomic_fetch_add(&h->writers_waiting, 1, __ATOMIC_SEQ_CST);
  waiting_writer = s;  // its use stays raised until locked
  return false;
}

// Sleeps on release_seq while it still shows `seq`, for at most
// `timeout` ns, counted in lock_sleepers: counted first, then asleep only
// while the word is unturned; a writer turns the word and then looks at
// the count, so it either wakes this sleeper or the sleeper sees the word
// turned.
void sleep_on_release(JournalHeader* h, std::uint32_t seq, std::int64_t timeout) {
  look(h);
  __atomic_fetch_add(&h->lock_sleepers, 1, __ATOMIC_SEQ_CST);
  platform::futex_wait(&h->release_seq, seq, timeout);
  __atomic_fetch_sub(&h->lock_sleepers, 1, __ATOMIC_SEQ_CST);
}

int wait_shared(int fd, std::int64_t start, std::int64_t length) {
  TableEntry* s = acquire_bound(fd);
  if (s == nullptr) return EAGAIN;
  JournalHeader* h = header_of(s);
  const bool counted = h != nullptr && writable(s);
  if (counted) {
    look(h);
    __atomic_fetch_add(&h->lock_waiters, 1, __ATOMIC_SEQ_CST);
  }
  int error = EAGAIN;
  const std::int64_t since = platform::counter_now();
  const std::uint32_t seq_at_start =
      h != nullptr ? __atomic_load_n(&h->release_seq, __ATOMIC_SEQ_CST) : 0;
  const std::uint32_t writers_at_start =
      h != nullptr ? __atomic_load_n(&h->writers_waiting, __ATOMIC_SEQ_CST) : 0;
  bool queued_behind_writers = false;
  // The lock is asked for again only once the word shows a writer let go
  // (or a sleep ran out): asking in a loop would crowd the kernel's lock of
  // the file that the writer needs too.
  bool ask = true;
  for (int round = 0; h != nullptr; ++round) {
    const std::uint32_t seq = __atomic_load_n(&h->release_seq, __ATOMIC_SEQ_CST);
    // A waiting writer goes first, for a bounded while (it may have died
    // waiting).
    const bool behind_writers = writer_first(h, s);
    const bool writer_goes_first = behind_writers && platform::counter_now() - since < kLongestTurn;
    queued_behind_writers = queued_behind_writers || writer_goes_first;
    if (ask && !writer_goes_first) {
      error = platform::range_try_lock(fd, false, start, length);
      if (error == 0 && queued_behind_writers && !writer_goes_first && behind_writers)
        count_event(QueueEvent::kQueuedWholeBound);
      if (error == 0 && queued_behind_writers)
        note_queue(s,
                   behind_writers &&
                       __atomic_load_n(&h->release_seq, __ATOMIC_SEQ_CST) == seq_at_start &&
                       __atomic_load_n(&h->writers_waiting, __ATOMIC_SEQ_CST) == writers_at_start,
                   writers_at_start);
      if (error != EAGAIN && error != EACCES) break;
    }
    // A writer's hold of a change or two is over in microseconds: the word
    // is watched for a while, then slept on until it turns.
    if (round < kSpinRounds) {
      for (int i = 0; i < 64 && __atomic_load_n(&h->release_seq, __ATOMIC_ACQUIRE) == seq; ++i)
        platform::spin_pause();
      ask = __atomic_load_n(&h->release_seq, __ATOMIC_ACQUIRE) != seq || round % 8 == 7 ||
            writer_goes_first;
      if (round % 8 == 7) {
        if (counted) look(h);  // a yield may take a while on a busy machine
        platform::yield_thread();
      }
      continue;
    }
    if (counted) {
      sleep_on_release(h, seq, writer_goes_first ? kNap : kSleep);
    } else {
      platform::futex_wait(&h->release_seq, seq, kNap);
    }
    ask = true;
  }
  if (counted) __atomic_fetch_sub(&h->lock_waiters, 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
  return error;
}

// A writer counted in writers_waiting whose lock is held by readers: those
// asking after it queue behind it, and the ones holding let go within a
// search, so it asks again every microsecond or so for a short while
// rather than sleep in the kernel's wait, whose wake-up after the last
// reader lets go takes longer than a change; past that while it naps.  A
// lock held by another writer is slept for on release_seq, which that
// writer turns when it lets go.  Either way a readers' turn is waited out
// first: the kernel would hand the lock to a writer before the readers
// woken for that turn.  The kernel's wait is left to descriptors the
// queues do not know.
int wait_exclusive(int fd, std::int64_t start, std::int64_t length) {
  if (waiting_writer == nullptr) return EAGAIN;
  JournalHeader* h = header_of(waiting_writer);
  look(h);
  std::int64_t until = 0;
  for (int round = 0;; ++round) {
    if (__atomic_load_n(&h->reader_turn, __ATOMIC_ACQUIRE) != 0) {
      wait_for_turn(&h->reader_turn);
      until = 0;
    }
    const std::int64_t now = platform::counter_now();
    if (until == 0) until = now + kDrain;
    const std::uint32_t seq = __atomic_load_n(&h->release_seq, __ATOMIC_SEQ_CST);
    const int error = platform::range_try_lock(fd, true, start, length);
    if (error != EAGAIN && error != EACCES) return error;
    if (round % 16 == 0 && !platform::range_unlocked_by_writers(fd)) {
      // A holder killed meanwhile turns nothing: the sleep is bounded.
      sleep_on_release(h, seq, kSleep);
      until = 0;
      continue;
    }
    if (now >= until) {
      // Readers hold the lock longer than a search (a check, a backup):
      // napped for rather than waited for in the kernel, so that this
      // writer looks now and then and the queue shows it alive.
      sleep_on_release(h, seq, kNap);
      continue;
    }
    for (int i = 0; i < 8; ++i) platform::spin_pause();
  }
}

int wait_queued(int fd, bool exclusive, std::int64_t start, std::int64_t length) {
  return exclusive ? wait_exclusive(fd, start, length) : wait_shared(fd, start, length);
}

void locked(int fd, bool exclusive, int error) {
  if (TableEntry* s = waiting_writer) {
    waiting_writer = nullptr;
    __atomic_fetch_sub(&header_of(s)->writers_waiting, 1, __ATOMIC_SEQ_CST);
    if (error == 0)
      __atomic_store_n(&s->lock_hold_began, platform::counter_now(), __ATOMIC_RELAXED);
    __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
  }
  if (error == 0) set_hold(fd, exclusive ? Hold::kExclusive : Hold::kShared);
}

// What ends a hold of the change counter (btree/change_counter.h).
void (*hold_ends)(int fd) = nullptr;

// The journal of the key file open as fd when this process's hold of the
// write lock ends and readers or writers queue for the lock (the entry's
// use raised), or nullptr.
JournalHeader* queued_at_hold(int fd, TableEntry** entry) {
  const Hold hold = hold_of(fd);
  if (hold != Hold::kExclusive && hold != Hold::kChecked) return nullptr;
  TableEntry* s = *entry = acquire_bound(fd);
  if (s == nullptr) return nullptr;
  JournalHeader* h = header_of(s);
  if (h != nullptr && writable(s) &&
      (__atomic_load_n(&h->lock_waiters, __ATOMIC_SEQ_CST) != 0 ||
       __atomic_load_n(&h->writers_waiting, __ATOMIC_SEQ_CST) != 0))
    return h;
  __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
  return nullptr;
}

// The readers' turn is set while the lock is still held: a writer asking
// again the moment the lock is free finds it.  Writers of other processes
// that waited for the hold get a turn of their own, as long as the hold,
// after the readers' and the searches': this writer asks again only then,
// so a writer of runs of changes and one of single changes share the lock
// rather than the one letting go taking it back at once.
void unlocking(int fd) {
  if (hold_ends != nullptr) hold_ends(fd);
  TableEntry* s = nullptr;
  JournalHeader* h = queued_at_hold(fd, &s);
  if (h == nullptr) return;
  const std::int64_t began = __atomic_load_n(&s->lock_hold_began, __ATOMIC_RELAXED);
  // Counts in a queue that no process looked at for a while were left by
  // processes killed while queued: they get no turn.
  const std::int64_t now = platform::counter_now();
  const bool alive = queue_alive(h, now);
  if (alive && __atomic_load_n(&h->lock_waiters, __ATOMIC_SEQ_CST) != 0) {
    count_event(QueueEvent::kReaderTurn);
    give_turn(&h->reader_turn, began, now, 0, kReaderTurnTimes);
  }
  if (alive && writers_waiting(h, s) != 0 && began != 0) {
    count_event(QueueEvent::kWritersTurn);
    const std::int64_t after = std::max({now, __atomic_load_n(&h->reader_turn, __ATOMIC_ACQUIRE),
                                         __atomic_load_n(&h->search_turn, __ATOMIC_ACQUIRE)});
    __atomic_store_n(&s->writers_turn, std::min(after + (now - began), now + kLongestTurn),
                     __ATOMIC_RELEASE);
  }
  __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
}

// Once the lock is free, the queued readers and writers are told, and those
// asleep woken.
void unlocked(int fd) {
  TableEntry* s = nullptr;
  JournalHeader* h = queued_at_hold(fd, &s);
  set_hold(fd, Hold::kNone);
  if (h == nullptr) return;
  __atomic_fetch_add(&h->release_seq, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&h->lock_sleepers, __ATOMIC_SEQ_CST) != 0 &&
      queue_alive(h, platform::counter_now())) {
    count_event(QueueEvent::kWake);
    platform::futex_wake_all(&h->release_seq);
  }
  __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
}

const platform::LockObserver observer{before_lock, wait_queued, locked, unlocking, unlocked};

}  // namespace

void SearchWaiter::enter(JournalHeader* header, bool writable) {
  if (header_ != nullptr || !writable) return;
  header_ = header;
  __atomic_fetch_add(&header_->search_waiters, 1, __ATOMIC_SEQ_CST);
}

void SearchWaiter::leave() {
  if (header_ == nullptr) return;
  __atomic_fetch_sub(&header_->search_waiters, 1, __ATOMIC_SEQ_CST);
  header_ = nullptr;
}

HoldWait wait_for_hold_end(int fd, JournalHeader* header, bool writable, bool own_hold,
                           SearchWaiter* waiter, std::uint64_t* value) {
  std::uint64_t v = 0;
  for (int round = 0; round < kSpins; ++round) {
    v = load_counter(header);
    if (v % 2 == 0) break;
    platform::spin_pause();
  }
  if (v % 2 == 1) {
    if (own_hold) return HoldWait::kOwnHold;
    waiter->enter(header, writable);
    const std::int64_t sleep = waiter->counted() ? kSleep : kNap;
    for (;;) {
      // Counted first, then the counter looked at again: the writer evens
      // the counter first and then looks at the count, so either it wakes
      // this search or the search sees the even value.
      v = load_counter(header);
      if (v % 2 == 0) break;
      const std::int64_t before = platform::counter_now();
      platform::futex_wait(counter_word(header), static_cast<std::uint32_t>(v), sleep);
      if (load_counter(header) == v &&
          platform::counter_now() - before >= sleep * platform::kCounterFrequency / 1000000000 &&
          platform::range_unlocked_by_writers(fd))
        return HoldWait::kWriterGone;
    }
  }
  *value = v;
  return committed(header) ? HoldWait::kCommitted : HoldWait::kEnded;
}

void let_searches_through(TableEntry* slot, JournalHeader* header) {
  wait_for_turn(&header->search_turn);
  let_through(&header->search_waiters, &slot->stale_search_waiters);
}

void wake_searches(TableEntry* slot, JournalHeader* header, std::int64_t hold_began) {
  const std::uint32_t waiting = __atomic_load_n(&header->search_waiters, __ATOMIC_SEQ_CST);
  if (waiting == 0 ||
      waiting <= __atomic_load_n(&slot->stale_search_waiters.count, __ATOMIC_RELAXED))
    return;
  count_event(QueueEvent::kSearchTurn);
  give_turn(&header->search_turn, hold_began, platform::counter_now(), kShortestTurn,
            kSearchTurnTimes);
  platform::futex_wake_all(counter_word(header));
}

std::int64_t queue_event_count(QueueEvent event) {
  return queue_events[static_cast<int>(event)].load(std::memory_order_relaxed);
}

void follow_locks(void (*unlocking_hook)(int fd)) {
  hold_ends = unlocking_hook;
  platform::set_lock_observer(&observer);
}

}  // namespace xol::btree
