// The writer's side of the change counter: a hold of the write lock makes it
// odd at its first write in place and even at its end.
#include "btree/change_counter.h"

#include <atomic>
#include <mutex>

#include "btree/descriptor_binding.h"
#include "btree/writer_queue.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace xol::btree {
namespace {

std::atomic<int> odd_slots{0};  // entries with odd_held, read without the mutex

std::uint64_t* counter_of(JournalHeader* h) { return &h->change_count; }

}  // namespace

void release_counter(TableEntry* s) {
  if (!s->odd_held) return;
  if (s->map != nullptr && s->odd_pid == platform::current_process_id()) {
    JournalHeader* h = static_cast<JournalHeader*>(s->map);
    std::uint64_t* c = counter_of(h);
    std::uint64_t v = __atomic_load_n(c, __ATOMIC_RELAXED);
    if (v % 2 == 1)
      __atomic_compare_exchange_n(c, &v, v + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    wake_searches(s, h, s->odd_since);
  }
  s->odd_held = false;
  s->odd_fd = -1;
  odd_slots.fetch_sub(1, std::memory_order_relaxed);
}

bool holds_counter(const TableEntry* s) {
  return __atomic_load_n(&s->odd_held, __ATOMIC_RELAXED) &&
         __atomic_load_n(&s->odd_pid, __ATOMIC_RELAXED) == platform::current_process_id();
}

void begin_writes_in_place(TableEntry* s, JournalHeader* h, int key_fd) {
  // The searches' turn first, without the table's mutex (other threads of
  // this process go on meanwhile).
  if (!holds_counter(s)) let_searches_through(s, h);
  {
    std::lock_guard<platform::ForkSafeMutex> guard(key_file_table_mutex);
    if (s->odd_held && s->odd_pid != platform::current_process_id())
      release_counter(s);  // the parent's, before a fork: not this hold
    if (!s->odd_held) {
      // The write lock is held: no other writer touches the counter.  An
      // odd value is a killed writer's; this hold takes it over and its end
      // makes it even.
      std::uint64_t* c = counter_of(h);
      const std::uint64_t v = __atomic_load_n(c, __ATOMIC_RELAXED);
      if (v % 2 == 0) __atomic_store_n(c, v + 1, __ATOMIC_RELAXED);
      s->odd_held = true;
      s->odd_fd = key_fd;
      s->odd_pid = platform::current_process_id();
      s->odd_since = platform::counter_now();
      odd_slots.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Searches in other processes must see the odd value before any node
  // bytes change; the system call that writes them is no barrier.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void settle_change_count(TableEntry* s, JournalHeader* h) {
  std::lock_guard<platform::ForkSafeMutex> guard(key_file_table_mutex);
  if (s->odd_held) return;  // this process's (or its parent's) hold, not a dead writer's
  std::uint64_t* c = counter_of(h);
  std::uint64_t v = __atomic_load_n(c, __ATOMIC_ACQUIRE);
  if (v % 2 == 1 &&
      __atomic_compare_exchange_n(c, &v, v + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
    wake_searches(s, h, 0);
}

// The hold is known by the descriptor that began it.  Were that descriptor
// closed behind the runtime and its number reused, the unlock of the other
// file would end the hold early: its changes so far are whole (each is
// written before it returns), and the next one makes the counter odd again.
void on_unlock(int fd) {
  if (odd_slots.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<platform::ForkSafeMutex> guard(key_file_table_mutex);
  // The process's one hold, on the entry the descriptor is bound to: found
  // without a look through the whole table.
  if (odd_slots.load(std::memory_order_relaxed) == 1) {
    TableEntry* s = bound_entry(fd);
    if (s != nullptr && s->odd_held && s->odd_fd == fd) return release_counter(s);
  }
  for (TableEntry& s : key_file_table) {
    if (s.odd_held && s.odd_fd == fd) release_counter(&s);
  }
}

}  // namespace xol::btree
