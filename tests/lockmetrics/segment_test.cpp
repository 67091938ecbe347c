// The lock-metrics segment between real processes: creation, opening,
// registration in the process table and closing.
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lockmetrics/executable_name.h"
#include "lockmetrics/process_state.h"
#include "tests/attach/fake_historian.h"

namespace xol::test {
namespace {

using lockmetrics::g_state;

// Reads the whole table and one block through the query interface; collection
// must be on.
struct Snapshot {
  LockMetricsHeader header;
  std::vector<LockProcessEntry> processes;
  std::vector<LockCounters> counters;

  Snapshot(int count, int block) : processes(count), counters(count) {
    StatusCode status =
        block == 0   ? GetXOLLockMetricsDataForQueue(1, &header, processes.data(), counters.data())
        : block == 1 ? GetXOLLockMetricsDataForMap(1, &header, processes.data(), counters.data())
                     : GetXOLLockMetricsDataForRepository(1, block - 2, &header, processes.data(),
                                                          counters.data());
    EXPECT_EQ(status, 0);
  }
};

bool all_zero(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::string own_executable_name() {
  char path[4097];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  char name[256];
  lockmetrics::executable_file_name(path, name);
  return name;
}

// Takes and releases every kind of lock `rounds` times, under modules 1010
// (event queue) to 1013 (archives of repository 1).
void take_every_lock(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    xol_lock_event_queue2(1010);
    xol_unlock_event_queue();
    xol_lock_map_table2(1011);
    xol_unlock_map_table();
    xolsys_lock_archives2(0, 1012);
    xolsys_unlock_archives(0);
    xolsys_lock_archives2(1, 1013);
    xolsys_unlock_archives(1);
  }
}

using MetricsSegment = HistorianTest;

TEST_F(MetricsSegment, CreateLaysOutTheSegmentAndRegistersTheCreator) {
  EXPECT_EQ(run_in_child([] {
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(nullptr), -5018);
              LockMetricsHeader bad = metrics_record(-1, 3);
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&bad), -5027);
              bad = metrics_record(2, -1);
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&bad), -5027);
              bad = metrics_record(100000, 100000);  // beyond a 32-bit size
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&bad), -5027);
              {
                // A historian group that does not resolve: no access list.
                ScopedEnv group("XOL_HISTORIAN_GROUP", "no_such_group_xol");
                LockMetricsHeader record = metrics_record(2, 3);
                EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&record), -5036);
              }

              LockMetricsHeader record = metrics_record(2, 3);
              record.collection_mode = 1;  // ignored
              std::memset(record.reserved, 0xee, sizeof record.reserved);
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&record), 0);
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&record), -5033);
              const auto* segment = reinterpret_cast<const LockMetricsSegment*>(g_state.view);
              EXPECT_EQ(segment->segment_size, 34524u);
              EXPECT_EQ(g_state.view_size, 34524u);
              const LockMetricsHeader& h = segment->header;
              EXPECT_EQ(std::memcmp(h.name, record.name, 256), 0);
              EXPECT_EQ(h.version, 3u);
              EXPECT_EQ(h.last_update, 20261222u);
              EXPECT_EQ(h.collection_mode, 0);
              EXPECT_EQ(h.process_count, 2);
              EXPECT_EQ(h.repository_count, 3);
              EXPECT_EQ(std::memcmp(h.buckets, record.buckets, 32), 0);
              EXPECT_EQ(std::memcmp(h.configuration, record.configuration, 8192), 0);
              EXPECT_TRUE(all_zero(h.reserved, sizeof h.reserved));
              EXPECT_EQ(h.collection_start + h.collected_time + h.display_function_names, 0);
              EXPECT_EQ(GetXOLLockMetricsOperationMode(), 0);

              // The creator is entry 0 under its executable's name.
              const auto* entries = reinterpret_cast<const LockProcessEntry*>(g_state.view + 8588);
              EXPECT_EQ(entries[0].process_id, ::getpid());
              EXPECT_EQ(std::string(entries[0].executable_name), own_executable_name());
              EXPECT_EQ(std::string(entries[0].executable_name), "lockmetrics_segment_test");
              EXPECT_EQ(entries[1].process_id, 0);
              EXPECT_EQ(g_state.table_index, 0);

              EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), -5038);
              EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), 0);
              EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), -5042);
              // Closed by its only holder, the segment is gone.
              EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), -5039);
              return child_result();
            }),
            0);
}

TEST(ExecutableName, FileNameAfterTheLastSlashCutTo255) {
  char name[256];
  EXPECT_EQ(lockmetrics::executable_file_name("/usr/bin/xolsum", name), 6u);
  EXPECT_STREQ(name, "xolsum");
  EXPECT_EQ(lockmetrics::executable_file_name("plain", name), 5u);
  EXPECT_STREQ(name, "plain");
  EXPECT_EQ(lockmetrics::executable_file_name("/dir/back\\slash", name), 10u);
  EXPECT_STREQ(name, "back\\slash");
  const std::string exact(255, 'e');
  EXPECT_EQ(lockmetrics::executable_file_name(("/a/" + exact).c_str(), name), 255u);
  EXPECT_EQ(std::string(name), exact);
  const std::string longer = std::string(255, 'x') + "tail";
  EXPECT_EQ(lockmetrics::executable_file_name(("/a/" + longer).c_str(), name), 255u);
  EXPECT_EQ(std::string(name), std::string(255, 'x'));
}

TEST_F(MetricsSegment, CreateWhileAnotherProcessHoldsTheSegmentLeavesItAlone) {
  HistorianSpec historian;
  historian.metrics_processes = 3;
  historian.metrics_repositories = 1;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  EXPECT_EQ(run_in_child([] {
              LockMetricsHeader record = metrics_record(5, 5);
              EXPECT_EQ(CreateXOLLockMetricsSharedMemory(&record), -5033);
              // This process holds nothing and may open the existing one.
              EXPECT_EQ(xol_open_event_queue_mutex(), 0);
              EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), 0);
              Snapshot s(3, 0);
              EXPECT_EQ(s.header.process_count, 3);
              EXPECT_EQ(s.header.repository_count, 1);
              EXPECT_EQ(s.header.collection_mode, 1);
              EXPECT_EQ(s.processes[1].process_id, ::getpid());
              EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), 0);
              return child_result();
            }),
            0);
}

TEST_F(MetricsSegment, ProcessesOpeningAtOnceGetDistinctEntries) {
  constexpr int kOpeners = 12;
  HistorianSpec historian;
  historian.metrics_processes = kOpeners + 1;
  historian.metrics_repositories = 1;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  Gate start, opened, release;
  std::vector<int> children;
  children.reserve(kOpeners);
  for (int i = 0; i < kOpeners; ++i) {
    children.push_back(start_child([&] {
      start.close_write();
      opened.close_read();
      release.close_write();
      XOL_CHILD_CHECK_EQ(xol_open_event_queue_mutex(), 0);
      start.wait();
      const StatusCode status = OpenXOLLockMetricsSharedMemory();
      opened.post(status == 0 ? g_state.table_index : status);
      release.wait();
      XOL_CHILD_CHECK_EQ(CloseXOLLockMetricsSharedMemory(), 0);
      return 0;
    }));
  }
  start.close_read();
  opened.close_write();
  release.close_read();
  start.close_write();  // all at once
  std::set<int> entries;
  for (int i = 0; i < kOpeners; ++i) entries.insert(opened.wait());
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kOpeners));
  EXPECT_EQ(*entries.begin(), 1);  // entry 0 is the server's
  EXPECT_EQ(*entries.rbegin(), kOpeners);

  // The table names each child once.
  EXPECT_EQ(run_in_child([&] {
              EXPECT_EQ(xol_open_event_queue_mutex(), 0);
              // The table is full now: the monitor attaches without an entry.
              EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), -5045);
              Snapshot s(kOpeners + 1, 0);
              std::set<int> pids;
              for (int i = 1; i <= kOpeners; ++i) pids.insert(s.processes[i].process_id);
              EXPECT_EQ(pids, std::set<int>(children.begin(), children.end()));
              EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), 0);
              return child_result();
            }),
            0);
  release.close_write();
  for (int pid : children) EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(MetricsSegment, FullTableStillAttachesAndDetaches) {
  HistorianSpec historian;
  historian.metrics_processes = 1;  // the server's own entry
  historian.metrics_repositories = 1;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              EXPECT_EQ(g_state.table_index, -1);
              EXPECT_NE(g_state.view, nullptr);
              // Without an entry nothing is recorded, but the locks work.
              EXPECT_EQ(xolsys_lock_archives2(0, 1001), 0);
              EXPECT_EQ(xolsys_unlock_archives(0), 0);
              Snapshot s(1, 2);
              EXPECT_EQ(s.processes[0].process_id, server.pid());
              EXPECT_EQ(s.counters[0].module_counts[1], 0u);
              EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), 0);
              EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), -5045);
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
}

TEST_F(MetricsSegment, CloseFreesTheEntryAndZeroesItsCountersInEveryBlock) {
  HistorianSpec historian;
  historian.repositories = {{"KHORUS"}, {"KHORUS_AGGR"}};
  historian.metrics_processes = 4;
  historian.metrics_repositories = 2;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  // The worker takes every kind of lock and closes when the monitor, which
  // holds entry 2 all along, has seen its counters.
  Gate locked, may_close, closed;
  const int worker = start_child([&] {
    AttachContext context{};
    XOL_CHILD_CHECK_EQ(xol_internal_open(&context), 0);
    XOL_CHILD_CHECK_EQ(g_state.table_index, 1);
    take_every_lock(3);
    // A lock held over the close leaves nothing behind either.
    xol_lock_map_table2(1011);
    locked.post();
    may_close.wait();
    const StatusCode status = CloseXOLLockMetricsSharedMemory();
    xol_unlock_map_table();
    closed.post(status);
    xol_internal_close(context.image, &context);
    return 0;
  });
  ASSERT_EQ(locked.wait(), 0);
  // A collector that ended without withdrawing counts as none.
  const int ended_collector = start_child([] { return 0; });
  ASSERT_EQ(wait_child(ended_collector), 0);
  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              EXPECT_EQ(g_state.table_index, 2);
              for (int block = 0; block < 4; ++block) {
                Snapshot s(4, block);
                EXPECT_EQ(s.processes[1].process_id, worker);
                EXPECT_EQ(s.counters[1].module_counts[10 + block], block == 1 ? 4u : 3u) << block;
              }
              lockmetrics::set_collector_pid(lockmetrics::header(), ended_collector);
              may_close.post();
              EXPECT_EQ(closed.wait(), 0);
              for (int block = 0; block < 4; ++block) {
                Snapshot s(4, block);
                EXPECT_TRUE(all_zero(&s.processes[1], sizeof(LockProcessEntry)));
                EXPECT_TRUE(all_zero(&s.counters[1], sizeof(LockCounters))) << block;
              }
              // Entry 1 as a process that left while a collector ran leaves
              // it, with counts; entries 2 (this monitor's, once closed) and
              // 3 empty.  An opener still takes the first free entry and
              // starts it from zero.
              LockProcessEntry* left = lockmetrics::process_entry(g_state.view, 1);
              left->process_id = -worker;
              lockmetrics::set_departed_at(left, 12345);
              for (int block = 0; block < 4; ++block) {
                lockmetrics::counters_of(block, 1)->buckets[0].hold_count = 7;
                lockmetrics::counters_of(block, 1)->module_counts[10] = 7;
              }
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
  EXPECT_EQ(run_in_child([] {
              AttachContext mine{};
              EXPECT_EQ(xol_internal_open(&mine), 0);
              EXPECT_EQ(g_state.table_index, 1);
              for (int block = 1; block < 4; ++block) {
                Snapshot s(4, block);
                EXPECT_EQ(s.processes[1].process_id, ::getpid());
                EXPECT_TRUE(all_zero(&s.counters[1], sizeof(LockCounters))) << block;
              }
              xol_internal_close(mine.image, &mine);
              return child_result();
            }),
            0);
  EXPECT_EQ(wait_child(worker), 0);
}

// While a collector runs, a closed entry is free but keeps its process's name
// and counts, so that the collector sees the last counts of a process that
// ended; an opener takes a free entry no process left so first, else the one
// left longest ago, and starts it from zero.  Once the collector is gone a
// close zeroes the entry again and an opener takes the first free one.
TEST_F(MetricsSegment, WithACollectorRunningCloseKeepsTheCountsUntilTheEntryIsTaken) {
  HistorianSpec historian;
  historian.repositories = {{"KHORUS"}, {"KHORUS_AGGR"}};
  historian.metrics_processes = 5;
  historian.metrics_repositories = 2;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  // Workers take every kind of lock (entries 1 and 2) and close when told.
  auto worker = [&](Gate& locked, Gate& may_close, Gate& closed, int rounds, bool hold) {
    return start_child([&, rounds, hold] {
      AttachContext context{};
      XOL_CHILD_CHECK_EQ(xol_internal_open(&context), 0);
      take_every_lock(rounds);
      // A lock held over the close is not counted at its release.
      if (hold) xol_lock_map_table2(1011);
      locked.post(g_state.table_index);
      may_close.wait();
      const StatusCode status = CloseXOLLockMetricsSharedMemory();
      if (hold) xol_unlock_map_table();
      closed.post(status);
      xol_internal_close(context.image, &context);
      return 0;
    });
  };
  Gate locked1, may_close1, closed1, locked2, may_close2, closed2;
  const int first = worker(locked1, may_close1, closed1, 3, false);
  ASSERT_EQ(locked1.wait(), 1);
  const int second = worker(locked2, may_close2, closed2, 2, true);
  ASSERT_EQ(locked2.wait(), 2);
  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              EXPECT_EQ(g_state.table_index, 3);
              // The collector: the test process, which runs throughout.
              lockmetrics::set_collector_pid(lockmetrics::header(), ::getppid());
              may_close1.post();
              EXPECT_EQ(closed1.wait(), 0);
              may_close2.post();
              EXPECT_EQ(closed2.wait(), 0);
              for (int block = 0; block < 4; ++block) {
                Snapshot s(5, block);
                EXPECT_EQ(s.processes[1].process_id, -first);
                EXPECT_EQ(s.processes[2].process_id, -second);
                EXPECT_EQ(std::string(s.processes[1].executable_name), own_executable_name());
                EXPECT_EQ(s.counters[1].module_counts[10 + block], 3u) << block;
                EXPECT_EQ(s.counters[2].module_counts[10 + block], block == 1 ? 3u : 2u) << block;
                EXPECT_EQ(s.counters[1].buckets[0].hold_count, 3u) << block;
                EXPECT_EQ(s.counters[2].buckets[0].hold_count, 2u) << block;
                EXPECT_EQ(s.counters[2].current_module, 0) << block;
              }
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
  // Openers: a free entry without counts first (4), then the one left
  // longest ago (1, not 2 or the monitor's 3).
  Gate opened, may_go;
  const int opener = start_child([&] {
    AttachContext mine{};
    const StatusCode status = xol_internal_open(&mine);
    opened.post(status == 0 ? g_state.table_index : status);
    may_go.wait();
    if (status == 0) xol_internal_close(mine.image, &mine);
    return 0;
  });
  EXPECT_EQ(opened.wait(), 4);
  EXPECT_EQ(run_in_child([&] {
              AttachContext mine{};
              EXPECT_EQ(xol_internal_open(&mine), 0);
              EXPECT_EQ(g_state.table_index, 1);
              // Taken again: counted from zero (the event queue counts this
              // process's own reads).
              for (int block = 1; block < 4; ++block) {
                Snapshot s(5, block);
                EXPECT_EQ(s.processes[1].process_id, ::getpid());
                EXPECT_TRUE(all_zero(&s.counters[1], sizeof(LockCounters))) << block;
                EXPECT_EQ(s.processes[2].process_id, -second);
              }
              // The collector withdraws: closes zero their entries again.
              lockmetrics::set_collector_pid(lockmetrics::header(), 0);
              xol_internal_close(mine.image, &mine);
              return child_result();
            }),
            0);
  may_go.post();
  EXPECT_EQ(wait_child(opener), 0);
  EXPECT_EQ(run_in_child([&] {
              AttachContext mine{};
              EXPECT_EQ(xol_internal_open(&mine), 0);
              EXPECT_EQ(g_state.table_index, 1);
              for (int block = 0; block < 4; ++block) {
                Snapshot s(5, block);
                EXPECT_TRUE(all_zero(&s.processes[4], sizeof(LockProcessEntry))) << block;
                EXPECT_TRUE(all_zero(&s.counters[4], sizeof(LockCounters))) << block;
                EXPECT_EQ(s.processes[2].process_id, -second);
              }
              xol_internal_close(mine.image, &mine);
              return child_result();
            }),
            0);
  EXPECT_EQ(wait_child(first), 0);
  EXPECT_EQ(wait_child(second), 0);
}

TEST_F(MetricsSegment, HeaderCountsBeyondTheSegmentAreRefusedAtOpen) {
  struct Case {
    std::int32_t processes, repositories;
  } cases[] = {{3, 2}, {2, 3}, {-1, 1}, {1, -1}, {INT32_MAX, INT32_MAX}};
  for (const Case& c : cases) {
    Gate damaged, release;
    const int owner = start_child([&] {
      damaged.close_read();
      release.close_write();
      LockMetricsHeader record = metrics_record(2, 1);
      XOL_CHILD_CHECK_EQ(CreateXOLLockMetricsSharedMemory(&record), 0);
      // Another writer of the shared segment overstates the counts.
      auto* segment = reinterpret_cast<LockMetricsSegment*>(g_state.view);
      segment->header.process_count = c.processes;
      segment->header.repository_count = c.repositories;
      damaged.post();
      release.wait();
      return 0;
    });
    damaged.close_write();
    release.close_read();
    ASSERT_EQ(damaged.wait(), 0);
    EXPECT_EQ(run_in_child([] {
                EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), -5041);
                EXPECT_EQ(g_state.view, nullptr);
                // Nothing is held: the next attempt runs again.
                EXPECT_EQ(OpenXOLLockMetricsSharedMemory(), -5041);
                EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), -5042);
                return child_result();
              }),
              0)
        << c.processes << " " << c.repositories;
    release.close_write();
    EXPECT_EQ(wait_child(owner), 0);
  }
}

}  // namespace
}  // namespace xol::test
