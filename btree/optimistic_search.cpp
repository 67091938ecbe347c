// Searches that take no lock, validated by the journal's change counter.
#include "btree/optimistic_search.h"

#include <atomic>
#include <cstddef>

#include "btree/key_file_table.h"
#include "btree/node_io.h"
#include "btree/operation.h"
#include "btree/search_step.h"
#include "btree/writer_queue.h"
#include "platform/mapped_read.h"
#include "platform/sleep.h"

namespace xol::btree {
namespace {

constexpr int kTries = 8;              // walks before the caller takes the lock
constexpr int kCommittedRounds = 512;  // pauses, then yields, for a writer's first write

std::atomic<WalkHook> walk_hook{nullptr};

// A counter value under which a committed change waits for a writer: later
// searches go to the lock at once instead of waiting for it again.
std::atomic<const void*> stuck_journal{nullptr};
std::atomic<std::uint64_t> stuck_count{0};

template <typename T>
T load(const unsigned char* p) {
  return __atomic_load_n(reinterpret_cast<const T*>(p), __ATOMIC_RELAXED);
}

// A node in place in the mapping, whose key_count was checked.  Every field
// is loaded anew at each use: a writer may be changing the bytes.
class MappedNode {
 public:
  MappedNode(const unsigned char* p, int count) : p_(p), count_(count) {}
  int key_count() const { return count_; }
  std::int32_t id(int i) const { return load<std::int32_t>(key(i) + offsetof(KeyRecord, id)); }
  Timestamp start(int i) const { return time_at(key(i) + offsetof(KeyRecord, start)); }
  Timestamp end(int i) const { return time_at(key(i) + offsetof(KeyRecord, end)); }
  KeyRecord record(int i) const {
    const unsigned char* k = key(i);
    KeyRecord r;
    r.id = load<std::int32_t>(k + offsetof(KeyRecord, id));
    r.start = time_at(k + offsetof(KeyRecord, start));
    r.end = time_at(k + offsetof(KeyRecord, end));
    r.aux1 = load<std::int32_t>(k + offsetof(KeyRecord, aux1));
    r.aux2 = load<std::int32_t>(k + offsetof(KeyRecord, aux2));
    r.aux3 = load<std::int32_t>(k + offsetof(KeyRecord, aux3));
    r.aux4 = load<std::int32_t>(k + offsetof(KeyRecord, aux4));
    return r;
  }
  bool is_leaf() const { return load<std::int32_t>(p_ + offsetof(KeyNode, is_leaf)) != 0; }
  NodeRef child(int i) const {
    return load<NodeRef>(p_ + offsetof(KeyNode, children) + sizeof(NodeRef) * i);
  }

 private:
  const unsigned char* key(int i) const {
    return p_ + offsetof(KeyNode, keys) + sizeof(KeyRecord) * static_cast<std::size_t>(i);
  }
  static Timestamp time_at(const unsigned char* p) {
    return {load<std::int32_t>(p), load<std::int32_t>(p + sizeof(std::int32_t))};
  }

  const unsigned char* p_;
  int count_;
};

// Walks from the root to the step's answer.  False at anything that cannot
// be part of a sound tree: a torn read, a file grown past the mapping, or
// damage (which the locked search then reports).
template <typename Step>
bool walk(const KeyFileHandle& file, const Step& step, int* outcome) {
  const unsigned char* word = file.mapped(0, sizeof(NodeRef));
  if (word == nullptr) return false;
  NodeRef ref = load<NodeRef>(word);
  Path path;
  for (;;) {
    if (!plausible_ref(ref) || !path.can_descend() || path.contains(ref)) return false;
    const std::int64_t offset = node_offset(ref);
    const unsigned char* p =
        offset % alignof(KeyNode) == 0 ? file.mapped(offset, kNodeSize) : nullptr;
    if (p == nullptr || load<NodeRef>(p + offsetof(KeyNode, self_ref)) != ref) return false;
    const int count = load<std::int32_t>(p + offsetof(KeyNode, key_count));
    if (count < 0 || count > kMaxKeys) return false;
    if (WalkHook hook = walk_hook.load(std::memory_order_relaxed)) hook(offset);
    path.push(ref);
    const MappedNode x(p, count);
    int slot = 0;
    const int o = step(x, &slot);
    if (o != kDescend) {
      *outcome = o;
      return true;
    }
    ref = x.child(slot);
  }
}

// Waits until no writer holds the counter odd and no change is committed
// (btree/writer_queue.h), and returns the counter's value then.  kBusy when
// only the lock helps: a committed change waits for a writer, the counter is
// this process's own hold, or a killed writer left it odd.
Unlocked wait_for_writer(int fd, const KeyFileHandle& file, SearchWaiter* waiter,
                         std::uint64_t* value) {
  // A counter under which a committed change was found waiting for a
  // writer: straight to the lock, without waiting for it again.
  if (stuck_journal.load(std::memory_order_relaxed) == file.header() &&
      stuck_count.load(std::memory_order_relaxed) ==
          __atomic_load_n(file.change_count(), __ATOMIC_ACQUIRE))
    return Unlocked::kBusy;
  for (int round = 0;; ++round) {
    const HoldWait how =
        wait_for_hold_end(fd, file.header(), file.writable(), file.holds_counter(), waiter, value);
    if (how == HoldWait::kEnded) return Unlocked::kAnswered;
    if (how != HoldWait::kCommitted) return Unlocked::kBusy;
    // Committed and even: a writer between its commit and its first write
    // in place, or one killed after its commit.
    if (round == kCommittedRounds) return Unlocked::kBusy;
    if (round < kCommittedRounds / 2) {
      platform::spin_pause();
    } else {
      platform::yield_thread();
    }
  }
}

template <typename Step, typename Reset>
Unlocked search_unlocked(int fd, const Step& step, const Reset& reset, int* outcome) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    KeyFileHandle file;
    std::int64_t size = 0;
    const Result opened = file.open(fd, false, &size);
    if (opened == Result::kStaleDescriptor) {
      note_outcome(opened, file.why());
      return Unlocked::kRefused;
    }
    if (opened != Result::kOk || !file.readable_in_place()) return Unlocked::kUnavailable;
    // Counted among the waiters (once it had to wait) until the walk is done.
    SearchWaiter waiter;
    std::uint64_t before = 0;
    if (const Unlocked how = wait_for_writer(fd, file, &waiter, &before);
        how != Unlocked::kAnswered)
      return how;
    struct Walk {
      const KeyFileHandle& file;
      const Step& step;
      const Reset& reset;
      int outcome;
      bool sound;
    } state{file, step, reset, 0, false};
    const bool ran = platform::guarded_run(
        file.mapped(0, 0), static_cast<std::size_t>(file.mapped_length()),
        [](void* c) {
          Walk& w = *static_cast<Walk*>(c);
          w.reset();
          w.sound = walk(w.file, w.step, &w.outcome);
        },
        &state);
    if (WalkHook hook = walk_hook.load(std::memory_order_relaxed)) hook(-1);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const std::uint64_t after = __atomic_load_n(file.change_count(), __ATOMIC_RELAXED);
    if (ran && state.sound && after == before) {
      *outcome = state.outcome;
      return Unlocked::kAnswered;
    }
  }
  return Unlocked::kUnsettled;
}

}  // namespace

// The walks fill a record of their own: the caller's is written only with
// an answer that stands.
Unlocked time_search_unlocked(int fd, std::int32_t id, const Timestamp& t, KeyRecord* r,
                              int* outcome) {
  KeyRecord mine;
  const Unlocked how = search_unlocked(
      fd, [&](const MappedNode& x, int* slot) { return time_step(x, id, t, &mine, nullptr, slot); },
      [&] { set_empty_result(&mine, id); }, outcome);
  if (how == Unlocked::kAnswered) *r = mine;
  return how;
}

Unlocked last_search_unlocked(int fd, std::int32_t id, KeyRecord* r, int* outcome) {
  KeyRecord mine;
  const Unlocked how = search_unlocked(
      fd, [&](const MappedNode& x, int* slot) { return last_step(x, id, &mine, slot); },
      [&] { set_empty_result(&mine, id); }, outcome);
  if (how == Unlocked::kAnswered) *r = mine;
  return how;
}

void settle_after_busy(int fd) {
  KeyFileHandle file;
  std::int64_t size = 0;
  if (file.open(fd, false, &size) != Result::kOk || file.change_count() == nullptr) return;
  file.settle_change_count();
  const std::uint64_t v = __atomic_load_n(file.change_count(), __ATOMIC_ACQUIRE);
  if (v % 2 == 1 || file.committed()) {
    // Waiting for the next writer: meanwhile go to the lock at once.
    stuck_journal.store(file.header(), std::memory_order_relaxed);
    stuck_count.store(v, std::memory_order_relaxed);
  }
}

void set_walk_hook(WalkHook hook) { walk_hook.store(hook); }

}  // namespace xol::btree
