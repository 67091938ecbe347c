// The lock totals object between real processes: what the server writes is
// what another process reads, by name, per process and for one repository;
// a reader never uses a half-written copy, and refuses a damaged object
// with a reason instead of reading outside it; a new server starts the
// totals again in an object a reader of the old one still holds.
#include "tools/metrics/lock_totals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/named_mapping.h"
#include "tests/support/test_support.h"
#include "tools/metrics/lock_totals_layout.h"
#include "tools/metrics/metrics_history.h"

namespace xoltool {
namespace {

namespace platform = xol::platform;

LockObject object_of(const std::string& kind, const std::string& repository, int32_t index) {
  return LockObject{lock_label(kind, repository, index), kind, repository, {}, {}, index};
}

void entry(LockObject* object, const char* name, int32_t pid, uint64_t holds, ModuleId module) {
  LockProcessEntry process{};
  std::strncpy(process.executable_name, name, sizeof process.executable_name - 1);
  process.process_id = pid;
  LockCounters counters{};
  counters.buckets[1].hold_count = holds;
  counters.buckets[0].wait_count = holds / 2;
  counters.total_hold = static_cast<int64_t>(holds) * 200;
  counters.longest_hold = 900;
  counters.longest_hold_module = module;
  counters.module_counts[module - 1000] = static_cast<uint32_t>(holds);
  object->processes.push_back(process);
  object->counters.push_back(counters);
}

// The server's queue entry (the collector, pid 100), two xolkey processes on
// the queue and the archives of KHORUS_AGGR, one of which ended.
MetricsSnapshot snapshot() {
  MetricsSnapshot s;
  s.header.collection_mode = 1;
  s.header.collected_time = 5000000;
  s.header.process_count = 3;
  s.header.buckets[0] = {0, 10};
  s.header.buckets[1] = {11, 100};
  s.header.buckets[2] = {101, 1000};
  s.header.buckets[3] = {1001, 2147483647};
  LockObject queue = object_of("event_queue", "", -1);
  entry(&queue, "xolserver", 100, 40, 1015);
  entry(&queue, "xolkey", 200, 3, 1043);
  entry(&queue, "xolkey", -201, 5, 1043);
  LockObject map = object_of("map_table", "", -1);
  entry(&map, "xolserver", 100, 0, 1015);
  entry(&map, "xolkey", 200, 0, 1043);
  entry(&map, "xolkey", -201, 0, 1043);
  LockObject khorus = object_of("archives", "KHORUS", 0);
  entry(&khorus, "xolserver", 100, 0, 1015);
  entry(&khorus, "xolkey", 200, 0, 1043);
  entry(&khorus, "xolkey", -201, 0, 1043);
  LockObject aggr = object_of("archives", "KHORUS_AGGR", 1);
  entry(&aggr, "xolserver", 100, 0, 1015);
  entry(&aggr, "xolkey", 200, 7, 1049);
  entry(&aggr, "xolkey", -201, 11, 1049);
  s.objects = {queue, map, khorus, aggr};
  s.processes = aggr.processes;
  return s;
}

struct Published {
  MetricsHistory history{60};
  LockTotalsWriter writer;
  bool created = false;
  std::string why;
  Published() {
    created = writer.create(4, 3, 60, &why);
    history.set_collector(100);
    history.add(snapshot(), 0.1);
    MetricsView by_name = history.view("");
    by_name.attached = 2;
    writer.publish(by_name, history.view("", true));
  }
};

const SeriesCounts* series_of(const LockSummary& lock, const std::string& name, int32_t pid = 0) {
  for (const SeriesCounts& s : lock.series)
    if (s.process == name && s.pid == pid) return &s;
  return nullptr;
}

using LockTotals = xol::test::HistorianTest;

TEST_F(LockTotals, AnotherProcessReadsWhatTheServerWrote) {
  Published server;
  ASSERT_TRUE(server.created) << server.why;
  // Every check in a child: another process's view of the object.
  const int child = xol::test::start_child([&] {
    MetricsView named;
    std::string why;
    if (!served_totals({"test", false, -1, false}, &named, &why)) return 10;
    if (named.locks.size() != 4 || !named.have || named.mode != 1 || named.attached != 2) return 11;
    if (named.header.collected_time != 5000000 || named.header.buckets[2].maximum != 1000)
      return 12;
    const LockSummary& queue = named.locks[0];
    const LockSummary& aggr = named.locks[3];
    if (queue.object->label != "event queue" ||
        aggr.object->label != "archives KHORUS_AGGR (repository 1)")
      return 13;
    // By name: the two xolkey processes, the ended one included, are one series.
    const SeriesCounts* xolkey = series_of(aggr, "xolkey");
    if (xolkey == nullptr || xolkey->holds() != 18 || aggr.total.holds() != 18) return 14;
    if (aggr.modules.size() != 1 || aggr.modules[0] != std::make_pair(ModuleId{1049}, uint64_t{18}))
      return 15;
    // The collector's own series of the queue is marked, and only it.
    const SeriesCounts own = collector_counts(queue);
    if (own.process != "xolserver" || own.holds() != 40 || queue.total.holds() != 48) return 16;
    // Per process: each with its pid (the ended one's until the server
    // frees its entry).
    MetricsView each;
    if (!served_totals({"test", true, -1, false}, &each, &why)) return 17;
    const SeriesCounts* live = series_of(each.locks[3], "xolkey", 200);
    const SeriesCounts* ended = series_of(each.locks[3], "xolkey", 201);
    if (live == nullptr || ended == nullptr || live->holds() != 7 || ended->holds() != 11)
      return 18;
    // One repository alone.
    MetricsView one;
    if (!served_totals({"test", false, 1, false}, &one, &why)) return 19;
    if (one.locks.size() != 1 || one.locks[0].object->repository != "KHORUS_AGGR") return 20;
    return 0;
  });
  EXPECT_EQ(xol::test::wait_child(child), 0);
}

// Writes straight into the object, as a damaged or foreign one would hold.
void poke(const std::function<void(std::uint8_t* view)>& change) {
  platform::NamedMapping* mapping = platform::open_mapping(totals::kObjectName);
  ASSERT_NE(mapping, nullptr);
  const std::uint64_t size = platform::mapping_size(mapping);
  auto* view = static_cast<std::uint8_t*>(platform::map_view(mapping, 0, size));
  ASSERT_NE(view, nullptr);
  change(view);
  platform::unmap_view(view, size);
  platform::close_mapping(mapping);
}

TEST_F(LockTotals, ADamagedObjectIsRefusedWithAReason) {
  const struct {
    const char* what;
    std::function<void(totals::TotalsHeader*, totals::TotalsLock*)> damage;
    const char* reason;
  } cases[] = {
      {"another layout version", [](auto* h, auto*) { h->layout_version = 99; },
       "not one this version writes"},
      {"more locks than room", [](auto* h, auto*) { h->lock_count = h->lock_capacity + 1; },
       "not one this version writes"},
      {"series past the end", [](auto* h, auto*) { h->series_per_lock = 1 << 19; },
       "not one this version writes"},
      {"a lock with more series than its room",
       [](auto*, auto* lock) { lock->named_count = 1 << 20; }, "damaged"},
      {"a negative count", [](auto*, auto* lock) { lock->process_count = -5; }, "damaged"},
  };
  for (const auto& c : cases) {
    Published server;
    ASSERT_TRUE(server.created) << server.why;
    poke([&](std::uint8_t* view) {
      c.damage(reinterpret_cast<totals::TotalsHeader*>(view),
               reinterpret_cast<totals::TotalsLock*>(view + totals::lock_offset(1)));
    });
    MetricsView view;
    std::string why;
    EXPECT_FALSE(served_totals({"test", false, -1, false}, &view, &why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

TEST_F(LockTotals, AReaderWaitsForTheWriterAndForAFreshSample) {
  Published server;
  ASSERT_TRUE(server.created) << server.why;
  auto sequence = [](std::uint8_t* view) {
    return std::atomic_ref<std::uint64_t>(
        *reinterpret_cast<std::uint64_t*>(view + offsetof(totals::TotalsHeader, sequence)));
  };
  // The writer in the middle of a write: the reader takes no copy until it
  // is done.
  poke([&](std::uint8_t* view) { sequence(view).fetch_add(1); });
  std::atomic<bool> done{false};
  MetricsView view;
  std::string why;
  std::thread reader([&] { done = served_totals({"test", false, -1, false}, &view, &why); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  poke([&](std::uint8_t* bytes) { sequence(bytes).fetch_add(1); });
  reader.join();
  EXPECT_TRUE(done) << why;
  // A fresh reading waits for a sample that began after it.
  const auto asked = std::chrono::steady_clock::now();
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    MetricsView by_name = server.history.view("");
    by_name.sampled_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    server.writer.publish(by_name, server.history.view("", true));
  });
  EXPECT_TRUE(served_totals({"test", false, -1, true}, &view, &why)) << why;
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));
  sampler.join();
}

TEST_F(LockTotals, ANewServerStartsTheTotalsAgainInAnObjectStillHeld) {
  auto first = std::make_unique<Published>();
  ASSERT_TRUE(first->created) << first->why;
  MetricsView before;
  std::string why;
  ASSERT_TRUE(served_totals({"test", false, -1, false}, &before, &why)) << why;
  // A reader holds the object while the server stops and another starts.
  platform::NamedMapping* held = platform::open_mapping(totals::kObjectName);
  ASSERT_NE(held, nullptr);
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  LockTotalsWriter second;
  ASSERT_TRUE(second.create(4, 3, 60, &why)) << why;
  MetricsView after;
  ASSERT_TRUE(served_totals({"test", false, -1, false}, &after, &why)) << why;
  EXPECT_FALSE(after.have);
  EXPECT_TRUE(after.locks.empty());
  EXPECT_GT(after.server_start_us, before.server_start_us);
  platform::close_mapping(held);
}

TEST_F(LockTotals, WithoutAServerTheReasonSaysSo) {
  MetricsView view;
  std::string why;
  EXPECT_FALSE(served_totals({"test", false, -1, false}, &view, &why));
  EXPECT_EQ(why, "the history server keeps no lock totals: is it running?");
}

}  // namespace
}  // namespace xoltool
