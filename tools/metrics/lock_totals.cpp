/*
 * Carries lock figures from one writing process to many reading ones through a shared mapping,
 * with a sequence counter in place of a lock. The writer must have created the object before it
 * publishes; each publish makes the counter odd, overwrites the records in place and makes it even
 * again. A reader maps the object, copies it until a copy falls between two equal even readings,
 * lets go of the mapping and only then builds its view from the copy. Both sides find records
 * through the same offset functions, fed with the capacities stored in the header.
 */
#include "tools/metrics/lock_totals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/access.h"
#include "platform/instance_cleanup.h"
#include "platform/named_mapping.h"
#include "platform/process.h"
#include "tools/metrics/lock_totals_layout.h"
#include "tools/metrics/metrics_history.h"
#include "tools/support/instance_state.h"

namespace xoltool {
namespace {

namespace platform = xol::platform;
using namespace totals;

// Series of one lock: by name, then the per-process view's (a series per
// attached process and one per name for the ended ones).
int32_t series_per_lock(int32_t processes) {
  // The name count is taken twice, once for the by-name view and once for the ended processes.
  // With 10 name series and a table of 100 processes a lock gets 10 + 10 + 100 = 120 records.
  const int32_t named = static_cast<int32_t>(MetricsHistory::kNamedSeries) + 1;
  return named + named + processes;
}

int64_t unix_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An atomic_ref needs its object suitably aligned; the counter lies at offset 16 of a view mapped
// from offset 0, which gives the 8 bytes.
std::atomic_ref<std::uint64_t> sequence_of(std::uint8_t* view) {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(view + offsetof(TotalsHeader, sequence)));
}

struct Fresh {
  int32_t locks;
  int32_t per_lock;
  int recent_window;
  std::uint64_t size;
};

// The header of an object with no figures yet; a new server's totals start
// from zero.
void fill_fresh(std::uint8_t* view, const Fresh& fresh) {
  auto* h = reinterpret_cast<TotalsHeader*>(view);
  // The counter is carried across the clearing, so that a restart over an existing object goes on
  // from its odd value instead of beginning at zero again.
  const std::uint64_t sequence = h->sequence;
  std::memset(view, 0, fresh.size);
  h->magic = kMagic;
  h->layout_version = kLayoutVersion;
  h->object_size = fresh.size;
  h->sequence = sequence;
  h->collector_pid = platform::current_process_id();
  h->server_start_us = unix_micros();
  h->lock_capacity = fresh.locks;
  h->series_per_lock = fresh.per_lock;
  h->recent_window = fresh.recent_window;
}

bool initialise(void* view, void* context) {
  const Fresh& fresh = *static_cast<const Fresh*>(context);
  fill_fresh(static_cast<std::uint8_t*>(view), fresh);
  return true;
}

void copy_text(char* field, std::size_t size, const std::string& text) {
  // Clearing the whole field removes the tail of a longer earlier name, and copying at most size -
  // 1 bytes leaves a closing NUL: a 16-byte field keeps 15 characters.
  std::memset(field, 0, size);
  text.copy(field, std::min(text.size(), size - 1));
}

void write_series(TotalsSeries* out, const SeriesCounts& s) {
  copy_text(out->process, sizeof out->process, s.process);
  out->pid = s.pid;
  out->flags = s.collector ? kCollectorSeries : 0;
  for (int i = 0; i < 4; ++i) {
    out->wait[i] = s.wait[i];
    out->hold[i] = s.hold[i];
  }
  out->wait_sum = s.wait_sum;
  out->hold_sum = s.hold_sum;
  out->longest_hold = s.longest_hold;
  out->longest_module = s.longest_module;
  out->recent_longest = s.recent_longest;
  out->reserved = 0;
}

SeriesCounts read_series(const TotalsSeries& in) {
  SeriesCounts s;
  // The length is bounded by the field, so a name without a closing NUL is not read past its 256
  // bytes.
  s.process = std::string(in.process, strnlen(in.process, sizeof in.process));
  s.pid = in.pid;
  s.collector = (in.flags & kCollectorSeries) != 0;
  for (int i = 0; i < 4; ++i) {
    s.wait[i] = in.wait[i];
    s.hold[i] = in.hold[i];
  }
  s.wait_sum = in.wait_sum;
  s.hold_sum = in.hold_sum;
  s.longest_hold = in.longest_hold;
  s.longest_module = in.longest_module;
  s.recent_longest = in.recent_longest;
  return s;
}

const char* kind_name(int32_t kind) {
  return kind == kEventQueue ? "event_queue" : kind == kMapTable ? "map_table" : "archives";
}

// A consistent copy of the object's header, lock records and the series
// they use.
struct Copy {
  TotalsHeader header{};
  std::vector<TotalsLock> locks;
  std::vector<std::vector<TotalsSeries>> series;  // per lock: by name, then per process
};

// One attempt; false when the writer was busy or the records do not fit
// the mapped size (why set only for the latter).
bool copy_once(const std::uint8_t* view, std::uint64_t mapped, Copy* copy, std::string* why) {
  // The cast is there only because atomic_ref takes a non-const object; this function does nothing
  // but load through it.
  auto sequence = sequence_of(const_cast<std::uint8_t*>(view));
  const std::uint64_t before = sequence.load(std::memory_order_acquire);
  if (before % 2 != 0) return false;
  std::memcpy(&copy->header, view, sizeof copy->header);
  // All bounds come from the private copy, not from the view, so the writer cannot change a count
  // between its check and its use.
  const TotalsHeader& h = copy->header;
  const std::uint64_t needed = object_bytes(h.lock_capacity, h.series_per_lock);
  const bool fits = h.magic == kMagic && h.layout_version == kLayoutVersion && needed != 0 &&
                    needed <= mapped && h.lock_count >= 0 && h.lock_count <= h.lock_capacity;
  copy->locks.clear();
  copy->series.clear();
  if (fits) {
    for (int32_t k = 0; k < h.lock_count; ++k) {
      TotalsLock lock;
      std::memcpy(&lock, view + lock_offset(k), sizeof lock);
      // Added in 64 bits so that two large counts cannot overflow. With room for 12 series, counts
      // of 10 and 5 give 15 and the lock is marked; the empty series list pushed for it keeps both
      // vectors on the same index.
      const int64_t used = static_cast<int64_t>(lock.named_count) + lock.process_count;
      if (lock.named_count < 0 || lock.process_count < 0 || used > h.series_per_lock) {
        lock.named_count = lock.process_count = -1;  // refused below, if the copy stands
        copy->locks.push_back(lock);
        copy->series.emplace_back();
        continue;
      }
      std::vector<TotalsSeries> series(static_cast<std::size_t>(used));
      if (used > 0)
        std::memcpy(series.data(), view + series_offset(h.lock_capacity, h.series_per_lock, k, 0),
                    series.size() * sizeof(TotalsSeries));
      copy->locks.push_back(lock);
      copy->series.push_back(std::move(series));
    }
  }
  // The fence keeps the copying reads ahead of the second load of the counter. If it went from 8
  // to 10 meanwhile, the copy is dropped before any verdict, since a half-written header could
  // look like a foreign layout.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (sequence.load(std::memory_order_relaxed) != before) return false;
  if (!fits) {
    *why = "the lock totals object is not one this version writes";
    return false;
  }
  for (const TotalsLock& lock : copy->locks) {
    if (lock.named_count < 0) {
      *why = "the lock totals object is damaged: a lock holds more series than it has room for";
      return false;
    }
  }
  return true;
}

}  // namespace

LockTotalsWriter::~LockTotalsWriter() {
  // The view goes before the mapping it belongs to. After a failed create both pointers are null
  // and nothing is released.
  if (view_ != nullptr) platform::unmap_view(view_, size_);
  if (mapping_ != nullptr) platform::close_mapping(mapping_);
}

bool LockTotalsWriter::create(int32_t locks, int32_t processes, int recent_window,
                              std::string* why) {
  const int32_t per_lock = series_per_lock(processes);
  const std::uint64_t size = object_bytes(locks, per_lock);
  if (size == 0) {
    *why = "the lock totals: " + std::to_string(locks) + " locks are too many";
    return false;
  }
  gid_t group = 0;
  if (!platform::resolve_historian_group(&group)) {
    *why = "the lock totals: the historian group (XOL_HISTORIAN_GROUP) names no group";
    return false;
  }
  const platform::SecurityDescriptor security{1, group};
  Fresh fresh{locks, per_lock, recent_window, size};
  // A reader of the last server's object may hold it for a moment.
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool existed = false;
    mapping_ = platform::create_mapping_initialised(kObjectName, size, &security, &existed,
                                                    initialise, &fresh);
    if (mapping_ == nullptr) break;
    // An object of another size cannot be reused. It is closed and tried again every 10 ms, for
    // about 2 seconds in all, so that its other holders can let it go.
    if (!existed || platform::mapping_size(mapping_) == size) {
      view_ = static_cast<std::uint8_t*>(platform::map_view(mapping_, 0, size));
      if (view_ == nullptr) break;
      size_ = size;
      lock_capacity_ = locks;
      per_lock_ = per_lock;
      if (existed) {  // the last server's, held by a reader: start it again
        auto sequence = sequence_of(view_);
        const std::uint64_t at = sequence.load(std::memory_order_relaxed);
        // The OR copes with either state the last server left: 8 becomes 9, while a 9 from a write
        // cut short stays 9. Both end at 10, which is even, so readers take copies again.
        sequence.store(at | 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        fill_fresh(view_, fresh);
        sequence.store((at | 1) + 1, std::memory_order_release);
      }
      return true;
    }
    platform::close_mapping(mapping_);
    mapping_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<platform::ObjectHolder> holders;
  std::string held;
  if (platform::object_holders(kObjectName, &holders) && !holders.empty())
    held = " (held by " + holder_list(holders) + ")";
  *why = "cannot create the lock totals object" + held;
  // Reached with an open mapping when mapping the view failed. Setting the pointer to null keeps
  // the destructor from closing it a second time.
  if (mapping_ != nullptr) platform::close_mapping(mapping_);
  mapping_ = nullptr;
  return false;
}

void LockTotalsWriter::publish(const MetricsView& by_name, const MetricsView& per_process) {
  if (view_ == nullptr) return;
  auto sequence = sequence_of(view_);
  // A plain load and store are enough because there is one writer. Starting from 10, readers see
  // 11 during the update and 12 after it; the release fence keeps the record writes from becoming
  // visible before the odd value.
  const std::uint64_t at = sequence.load(std::memory_order_relaxed);
  sequence.store(at + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);

  auto* h = reinterpret_cast<TotalsHeader*>(view_);
  h->collection_mode = by_name.mode;
  h->sampled_us = by_name.sampled_us > 0 ? by_name.sampled_us : unix_micros();
  h->have = by_name.have ? 1 : 0;
  // Without figures the lock records and their count stay as the last publish left them, and only
  // the mode, sample time and have flag change.
  if (by_name.have) {
    h->collected_time = by_name.header.collected_time;
    std::memcpy(h->buckets, by_name.header.buckets, sizeof h->buckets);
    h->display_function_names = by_name.header.display_function_names;
    h->process_entries = by_name.header.process_count;
    h->attached = by_name.attached;
    // Locks beyond the capacity fixed at creation are left out, which keeps every offset below
    // inside the object.
    const int32_t count =
        std::min<int32_t>(static_cast<int32_t>(by_name.locks.size()), lock_capacity_);
    for (int32_t k = 0; k < count; ++k) {
      const LockSummary& named = by_name.locks[static_cast<std::size_t>(k)];
      auto* lock = reinterpret_cast<TotalsLock*>(view_ + lock_offset(k));
      const LockObject& object = *named.object;
      lock->kind = object.kind == "event_queue" ? kEventQueue
                   : object.kind == "map_table" ? kMapTable
                                                : kArchives;
      lock->repository = lock->kind == kArchives ? object.index : -1;
      copy_text(lock->repository_name, sizeof lock->repository_name, object.repository);
      // The source lists only some modules, so old slots must be cleared first. Module 1042 then
      // goes to slot 42.
      std::memset(lock->modules, 0, sizeof lock->modules);
      for (const auto& [module, taken] : named.modules)
        if (module >= 1000 && module < 1600) lock->modules[module - 1000] = taken;
      // The two views of a lock, within its room.
      int32_t written = 0;
      // Both calls share `written`, so the by-name call must come first for the per-process series
      // to follow it. With room for 12, 10 named and 5 process series are stored as 10 and 2, and
      // the returned counts match what was written.
      auto put = [&](const std::vector<SeriesCounts>& series) {
        int32_t n = 0;
        for (const SeriesCounts& s : series) {
          if (written >= per_lock_) break;
          write_series(reinterpret_cast<TotalsSeries*>(
                           view_ + series_offset(lock_capacity_, per_lock_, k, written)),
                       s);
          ++written;
          ++n;
        }
        return n;
      };
      lock->named_count = put(named.series);
      const std::size_t index = static_cast<std::size_t>(k);
      // The views are paired by position, not by name, so both must list the locks in the same
      // order.
      lock->process_count =
          index < per_process.locks.size() ? put(per_process.locks[index].series) : 0;
    }
    h->lock_count = count;
  }
  sequence.store(at + 2, std::memory_order_release);
}

bool served_totals(const TotalsQuery& query, MetricsView* view, std::string* why) {
  platform::NamedMapping* mapping = platform::open_mapping(kObjectName);
  if (mapping == nullptr) {
    *why = "the history server keeps no lock totals: is it running?";
    return false;
  }
  const std::uint64_t mapped = platform::mapping_size(mapping);
  // An object too small for a header is not mapped at all, as the first copy reads the whole
  // header.
  void* raw = mapped < sizeof(TotalsHeader) ? nullptr : platform::map_view(mapping, 0, mapped);
  if (raw == nullptr) {
    platform::close_mapping(mapping);
    *why = "cannot map the lock totals object";
    return false;
  }
  Copy copy;
  bool ok = false;
  // The loop takes a non-empty reason as a refusal that no retry can mend, so text left by the
  // caller must go first.
  why->clear();
  const int64_t asked = unix_micros();
  // The deadline uses the steady clock, which clock changes do not move; `asked` uses the system
  // clock because it is compared with the server's sample time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The server writes for a few microseconds every 0.1 s.
  for (;;) {
    ok = copy_once(static_cast<const std::uint8_t*>(raw), mapped, &copy, why);
    if (!why->empty()) break;
    // A fresh query goes on until a sample is at least as new as the call. At the deadline a
    // consistent but older copy is still served; only a failed last copy gives an error.
    const bool done = ok && (!query.fresh || copy.header.sampled_us >= asked);
    if (done || std::chrono::steady_clock::now() >= give_up) break;
    // A good copy that is too old waits 5 ms for the next sample, a disturbed one only 50
    // microseconds for the writer to finish.
    std::this_thread::sleep_for(std::chrono::microseconds(ok ? 5000 : 50));
  }
  platform::unmap_view(raw, mapped);
  platform::close_mapping(mapping);
  if (!ok) {
    if (why->empty()) *why = "the lock totals are always being written (is the server stuck?)";
    return false;
  }

  const TotalsHeader& h = copy.header;
  // Built apart from the caller's view, which therefore stays untouched when the function returns
  // false.
  MetricsView out;
  out.instance = query.instance;
  out.mode = h.collection_mode;
  out.have = h.have != 0;
  out.per_process = query.per_process;
  out.recent_window = h.recent_window;
  out.server_start_us = h.server_start_us;
  out.sampled_us = h.sampled_us;
  // A sample 2,500,000 microseconds after the start gives 2.5 seconds; a system clock set back
  // gives 0 rather than a negative time.
  out.served_seconds = h.sampled_us > h.server_start_us
                           ? static_cast<double>(h.sampled_us - h.server_start_us) / 1e6
                           : 0;
  out.attached = h.attached;
  out.header.collection_mode = h.collection_mode;
  out.header.collected_time = h.collected_time;
  out.header.process_count = h.process_entries;
  out.header.display_function_names = h.display_function_names;
  std::memcpy(out.header.buckets, h.buckets, sizeof h.buckets);
  // Summaries point into this container. A deque does not move its elements on push_back, as a
  // vector could, and the view shares ownership so that the pointers stay valid.
  auto objects = std::make_shared<std::deque<LockObject>>();
  for (std::size_t k = 0; k < copy.locks.size(); ++k) {
    const TotalsLock& lock = copy.locks[k];
    if (query.only_rep >= 0 && (lock.kind != kArchives || lock.repository != query.only_rep))
      continue;
    const std::string repository(lock.repository_name,
                                 strnlen(lock.repository_name, sizeof lock.repository_name));
    const std::string kind = kind_name(lock.kind);
    objects->push_back(LockObject{
        lock_label(kind, repository, lock.repository), kind, repository, {}, {}, lock.repository});
    LockSummary summary;
    summary.object = &objects->back();
    const std::vector<TotalsSeries>& series = copy.series[k];
    // With 10 named series out of 13, the by-name view takes 0 to 9 and the per-process view 10 to
    // 12. Mixing them would count the same locks twice.
    const std::size_t first = query.per_process ? static_cast<std::size_t>(lock.named_count) : 0;
    const std::size_t last =
        query.per_process ? series.size() : static_cast<std::size_t>(lock.named_count);
    for (std::size_t i = first; i < last; ++i) summary.series.push_back(read_series(series[i]));
    // The lock's total and its longest holder, as the server's views give them.
    for (const SeriesCounts& s : summary.series) {
      // The total takes the name of the series that raised the longest hold; on a tie the earlier
      // one stays.
      const int32_t before = summary.total.longest_hold;
      summary.total.merge(s);
      if (summary.total.longest_hold > before) summary.total.process = s.process;
    }
    // The flag marks a single process's series, so the sum over all of them must not carry it.
    summary.total.collector = false;
    for (int m = 0; m < 600; ++m)
      if (lock.modules[m] != 0) summary.modules.emplace_back(1000 + m, lock.modules[m]);
    out.locks.push_back(std::move(summary));
  }
  out.objects = std::move(objects);
  *view = std::move(out);
  return true;
}

}  // namespace xoltool
