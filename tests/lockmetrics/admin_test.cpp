// Query and administration of the lock measurement: switching, clearing,
// buckets, the sweep of ended processes, and the accounting of many
// processes' locks.
#include <signal.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include "lockmetrics/process_state.h"
#include "tests/attach/fake_historian.h"
#include "tests/lockmetrics/counter_script.h"

namespace xol::test {
namespace {

using C = CounterScript;
using lockmetrics::g_state;

// Runs one data call and keeps everything it returned. The calls are given no array length, so
// count has to match the number of process entries in the segment; each use in these tests passes
// the metrics_processes value of its historian.
struct Data {
  LockMetricsHeader header;
  std::vector<LockProcessEntry> processes;
  std::vector<LockCounters> counters;
  StatusCode status;

  // block: 0 queue, 1 map, r + 2 repository r.
  Data(int count, int block) : processes(count), counters(count) {
    // The fill pattern makes an untouched header recognisable: after a refused call all its bytes
    // must still be 0x77.
    std::memset(&header, 0x77, sizeof header);
    // Blocks from 2 up become repository indexes by subtracting 2, so block 2 asks for repository
    // 0 and block 3 for repository 1.
    status =
        block == 0   ? GetXOLLockMetricsDataForQueue(1, &header, processes.data(), counters.data())
        : block == 1 ? GetXOLLockMetricsDataForMap(1, &header, processes.data(), counters.data())
                     : GetXOLLockMetricsDataForRepository(1, block - 2, &header, processes.data(),
                                                          counters.data());
  }
};

using MetricsAdmin = HistorianTest;

// In a child that is its own history server with a metrics segment.
int in_historian(std::int32_t processes, const std::function<void()>& body) {
  // The scripted clock and the segment are set up inside the child, so body runs in the process
  // that created the segment and finds itself in entry 0. Failed expectations have to travel back
  // through the exit status, which is why callers compare the result with 0.
  return run_in_child([&] {
    C::install();
    HistorianSpec historian;
    historian.metrics_processes = processes;
    historian.metrics_repositories = 1;
    // An ASSERT macro returns void and cannot be used in a lambda returning int. The explicit
    // HasFailure check takes its place and keeps body from running without a segment.
    EXPECT_EQ(create_historian(historian), 0);
    if (::testing::Test::HasFailure()) return 1;
    body();
    return child_result();
  });
}

// Arguments here are ones the calls would otherwise accept, ascending bounds and cursor 0 with a
// count of 1 among them, so the codes come from the absent segment and not from argument checks.
TEST_F(MetricsAdmin, WithoutASegmentEveryFunctionRefuses) {
  EXPECT_EQ(run_in_child([] {
              LockMetricsHeader header;
              LockProcessEntry process;
              LockCounters counters;
              BucketBound bounds[4] = {{0, 10}, {11, 20}, {21, 30}, {31, 40}};
              std::int32_t cursor = 0;
              EXPECT_EQ(GetXOLLockMetricsDataForQueue(1, &header, &process, &counters), -5049);
              EXPECT_EQ(GetXOLLockMetricsDataForMap(1, &header, &process, &counters), -5049);
              EXPECT_EQ(GetXOLLockMetricsDataForRepository(1, 0, &header, &process, &counters),
                        -5049);
              EXPECT_EQ(EnableDisableXOLLockMetricsData(1), -5049);
              // This call returns a mode and not a status, so an absent segment reads as 0 instead
              // of a negative code.
              EXPECT_EQ(GetXOLLockMetricsOperationMode(), 0);
              EXPECT_EQ(ClearAllXOLLockMetricsData(), -5049);
              EXPECT_EQ(GetXOLConfigBuckets(bounds), -5049);
              EXPECT_EQ(SetXOLConfigBuckets(bounds), -5049);
              // The sweep reports the absent segment with its own code, -5040, where the other
              // status calls give -5049.
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1), -5040);
              EXPECT_EQ(EnableDisableXOLDisplayFunctionNames(1), -5049);
              return child_result();
            }),
            0);
}

// The bad arguments are tried while collection is still off, yet they give -5018 and not -5048.
// This fixes the order of the checks: arguments first, collection mode second.
TEST_F(MetricsAdmin, DataCallsCheckArgumentsAndCollection) {
  EXPECT_EQ(in_historian(
                2,
                [] {
                  LockMetricsHeader header;
                  LockProcessEntry processes[2];
                  static LockCounters counters[2];
                  EXPECT_EQ(GetXOLLockMetricsDataForQueue(0, &header, processes, counters), -5018);
                  EXPECT_EQ(GetXOLLockMetricsDataForMap(1, nullptr, processes, counters), -5018);
                  EXPECT_EQ(GetXOLLockMetricsDataForQueue(1, &header, nullptr, counters), -5018);
                  // The historian has one repository, so 0 is the only valid index; -1 and 1 are
                  // the nearest values on either side of it.
                  EXPECT_EQ(GetXOLLockMetricsDataForRepository(1, -1, &header, processes, counters),
                            -5018);
                  // Past the repository count it would read beyond the segment.
                  EXPECT_EQ(GetXOLLockMetricsDataForRepository(1, 1, &header, processes, counters),
                            -5018);
                  // Off: refused and nothing copied.
                  Data off(2, 2);
                  EXPECT_EQ(off.status, -5048);
                  LockMetricsHeader untouched;
                  std::memset(&untouched, 0x77, sizeof untouched);
                  // Both headers were filled by memset, so comparing whole structs is exact,
                  // padding included.
                  EXPECT_EQ(std::memcmp(&off.header, &untouched, sizeof untouched), 0);

                  EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                  EXPECT_EQ(GetXOLLockMetricsOperationMode(), 1);
                  Data on(2, 2);
                  EXPECT_EQ(on.status, 0);
                  EXPECT_EQ(on.header.process_count, 2);
                  EXPECT_EQ(std::string(on.header.name), "test metrics");
                  EXPECT_EQ(on.processes[0].process_id, ::getpid());
                }),
            0);
}

// The scripted clock moves only when the test adds to it, so the totals can be compared exactly.
// Collected time is in microseconds and sums the intervals spent switched on, including the one
// still running when the data is read.
TEST_F(MetricsAdmin, CollectedTimeAddsUpAcrossOnOffAndClear) {
  EXPECT_EQ(in_historian(1,
                         [] {
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                           C::now += 10 * kSecond;
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(0), 0);
                           C::now += 5 * kSecond;
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(0), 0);  // already off
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(2), 0);  // off too: time kept
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(0), 0);
                           // The new interval starts here, so the 5 seconds spent off are left out
                           // even though three further off calls were made in between.
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                           C::now += 3 * kSecond;
                           // Switching on again does not move the start.
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                           Data d(1, 0);
                           EXPECT_EQ(d.status, 0);
                           // 10 seconds from the first interval plus 3 from the running one give
                           // 13,000,000; counting the pause would give 18,000,000.
                           EXPECT_EQ(d.header.collected_time, 13 * 1000000);

                           // Clearing while off restarts from zero.
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(0), 0);
                           C::now += 7 * kSecond;
                           EXPECT_EQ(ClearAllXOLLockMetricsData(), 0);
                           C::now += 4 * kSecond;
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                           C::now += 2 * kSecond;
                           // The earlier 13 seconds went with the clearing, and the 7 seconds
                           // before it and 4 after it passed while off, so only the last 2 remain.
                           EXPECT_EQ(Data(1, 0).header.collected_time, 2 * 1000000);
                           // Clearing while on restarts from the clearing.
                           EXPECT_EQ(ClearAllXOLLockMetricsData(), 0);
                           C::now += 1 * kSecond;
                           EXPECT_EQ(Data(1, 0).header.collected_time, 1 * 1000000);
                         }),
            0);
}

// Clearing drops measurements but not state: the process table, the current holder of a lock, the
// display flag and the collection mode all have to survive it.
TEST_F(MetricsAdmin, ClearZeroesCountersButKeepsTableHoldersAndSettings) {
  EXPECT_EQ(in_historian(2,
                         [] {
                           EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                           EXPECT_EQ(EnableDisableXOLDisplayFunctionNames(1), 0);
                           // Three named archives locks, each held for 20 microseconds, put
                           // nonzero figures into repository 0, so the all-zero comparison further
                           // down can only pass if the clearing removed them.
                           for (int i = 0; i < 3; ++i) {
                             C::now += 5 * kMicro;
                             EXPECT_EQ(xolsys_lock_archives2(0, 1030), 0);
                             C::now += 20 * kMicro;
                             EXPECT_EQ(xolsys_unlock_archives(0), 0);
                           }
                           // This lock is deliberately left held over the clearing. Its module
                           // code 1031 is counted in slot 31, just as 1044 is counted in slot 44
                           // in the sweep test.
                           EXPECT_EQ(xol_lock_map_table2(1031), 0);
                           C::now += 50 * kMicro;
                           EXPECT_EQ(ClearAllXOLLockMetricsData(), 0);
                           Data map(2, 1);
                           EXPECT_EQ(map.counters[0].current_module, 1031);  // still the holder
                           EXPECT_EQ(map.counters[0].module_counts[31], 0u);
                           // The map lock held across the clear is not measured at release.
                           C::now += 50 * kMicro;
                           EXPECT_EQ(xol_unlock_map_table(), 0);
                           Data after(2, 1);
                           EXPECT_EQ(after.counters[0].buckets[0].hold_count +
                                         after.counters[0].buckets[1].hold_count,
                                     0u);
                           // The lock was held for 100 microseconds, 50 of them after the
                           // clearing, and not even that second half is added.
                           EXPECT_EQ(after.counters[0].total_hold, 0);
                           Data archives(2, 2);
                           LockCounters zero{};
                           // No archives lock is held at this point, so the whole record must be
                           // zero, the current module included.
                           EXPECT_EQ(std::memcmp(&archives.counters[0], &zero, sizeof zero), 0);
                           EXPECT_EQ(archives.processes[0].process_id, ::getpid());
                           EXPECT_EQ(archives.header.display_function_names, 1);
                           EXPECT_EQ(archives.header.collection_mode, 1);
                         }),
            0);
}

// A valid set has a first minimum not below 0, a first maximum above 0, no minimum above its own
// maximum, and each later minimum above the maximum before it. Thus {11, 20} may be followed by
// {21, 30} but not by {19, 30}.
TEST_F(MetricsAdmin, BucketBoundsMustAscendAndChangeOnlyWhileOff) {
  EXPECT_EQ(
      in_historian(1,
                   [] {
                     struct Case {
                       BucketBound bounds[4];
                       StatusCode expected;
                     } cases[] = {
                         {{{0, 0}, {1, 2}, {3, 4}, {5, 6}}, -5051},     // first maximum not above 0
                         {{{-1, 5}, {6, 7}, {8, 9}, {10, 11}}, -5051},  // negative minimum
                         {{{5, 4}, {6, 7}, {8, 9}, {10, 11}}, -5051},   // minimum above maximum
                         {{{0, 10}, {10, 20}, {21, 30}, {31, 40}}, -5051},  // overlap
                         {{{0, 10}, {11, 20}, {21, 30}, {31, 30}}, -5051},
                         {{{0, 10}, {11, 20}, {19, 30}, {31, 40}}, -5051},
                         {{{0, 10}, {11, 20}, {21, 30}, {31, 40}}, 0},
                         {{{0, 1}, {2, 2}, {3, 3}, {4, INT32_MAX}}, 0},
                     };
                     // Order matters: the cases share one segment and the last one is accepted, so
                     // its bounds are the ones read back below. It also shows that a bucket may
                     // hold a single value, such as {2, 2}.
                     for (const Case& c : cases) {
                       EXPECT_EQ(SetXOLConfigBuckets(c.bounds), c.expected) << c.bounds[0].maximum;
                     }
                     BucketBound read[4];
                     EXPECT_EQ(GetXOLConfigBuckets(read), 0);
                     EXPECT_EQ(read[3].maximum, INT32_MAX);
                     EXPECT_EQ(read[1].minimum, 2);
                     EXPECT_EQ(GetXOLConfigBuckets(nullptr), -5018);
                     EXPECT_EQ(SetXOLConfigBuckets(nullptr), -5018);

                     EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                     const BucketBound good[4] = {{0, 10}, {11, 20}, {21, 30}, {31, 40}};
                     // These bounds are valid, so -5050 can only come from collection being on.
                     // Reading is still allowed in that state and shows the former bounds
                     // unchanged.
                     EXPECT_EQ(SetXOLConfigBuckets(good), -5050);
                     EXPECT_EQ(GetXOLConfigBuckets(read), 0);
                     EXPECT_EQ(read[3].maximum, INT32_MAX);
                   }),
      0);
}

TEST_F(MetricsAdmin, SweepFreesOnlyEntriesOfEndedProcesses) {
  HistorianSpec historian;
  historian.metrics_processes = 4;
  historian.metrics_repositories = 1;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);

  // A child that registers, takes locks while collecting, and is killed.
  Gate registered;
  const int victim = start_child([&] {
    registered.close_read();
    AttachContext context{};
    XOL_CHILD_CHECK_EQ(xol_internal_open(&context), 0);
    XOL_CHILD_CHECK_EQ(g_state.table_index, 1);
    for (int i = 0; i < 5; ++i) {
      xolsys_lock_archives2(0, 1044);
      xolsys_unlock_archives(0);
      xol_lock_map_table2(1044);
      xol_unlock_map_table();
    }
    registered.post();
    ::pause();
    return 0;
  });
  registered.close_write();
  ASSERT_EQ(registered.wait(), 0);
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  EXPECT_EQ(wait_child(victim), 128 + SIGKILL);

  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              EXPECT_EQ(g_state.table_index, 2);  // entry 1 is still the victim's
              // An entry of a process that exists but may not be queried stays
              // (pid 1 is always there).
              lockmetrics::process_entry(g_state.view, 3)->process_id = 1;
              Data before(4, 2);
              EXPECT_EQ(before.processes[1].process_id, victim);
              EXPECT_EQ(before.counters[1].module_counts[44], 5u);

              std::int32_t cursor = 0;
              EXPECT_EQ(CleanUpXOLProcessEntries(nullptr, 1), -5018);
              cursor = -1;
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1), -5047);
              cursor = 1024;
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1), -5047);
              cursor = 0;
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 0), -5018);
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1025), -5018);

              // Two live entries examined: the server's and the victim's.
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 2), 0);
              EXPECT_EQ(cursor, 2);
              for (int block : {0, 1, 2}) {
                Data after(4, block);
                EXPECT_EQ(after.processes[0].process_id, server.pid());
                LockProcessEntry free_entry{};
                EXPECT_EQ(std::memcmp(&after.processes[1], &free_entry, sizeof free_entry), 0);
                LockCounters zero{};
                EXPECT_EQ(std::memcmp(&after.counters[1], &zero, sizeof zero), 0) << block;
                EXPECT_EQ(after.processes[2].process_id, ::getpid());
                EXPECT_EQ(after.processes[3].process_id, 1);
              }
              // A sweep over live entries only frees nothing and stops where it
              // started.
              cursor = 5;
              EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1024), 0);
              EXPECT_EQ(cursor, 5);
              EXPECT_EQ(Data(4, 0).processes[3].process_id, 1);
              lockmetrics::process_entry(g_state.view, 3)->process_id = 0;
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
}

// The table is larger than the 1024 positions a sweep covers, which makes both the wrap and the
// unswept tail visible.
TEST_F(MetricsAdmin, SweepCursorWrapsAfterPosition1023) {
  EXPECT_EQ(in_historian(
                1100,
                [] {
                  // Entries 1023 and 1050 belong to this (live) process.
                  lockmetrics::process_entry(g_state.view, 1023)->process_id = ::getpid();
                  // This id lies far above the largest one Linux hands out, 4194304, so a sweep
                  // reaching entry 1050 would find no such process and free it. That it survives
                  // shows the entry was not visited.
                  lockmetrics::process_entry(g_state.view, 1050)->process_id = 999999999;
                  std::int32_t cursor = 1023;
                  // One entry is examined at position 1023, and the next position, 1024, wraps to
                  // 0.
                  EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1), 0);
                  EXPECT_EQ(cursor, 0);
                  // Entries from 1024 on are never swept.
                  cursor = 0;
                  EXPECT_EQ(CleanUpXOLProcessEntries(&cursor, 1024), 0);
                  EXPECT_EQ(cursor, 0);
                  EXPECT_EQ(lockmetrics::process_entry(g_state.view, 1050)->process_id, 999999999);
                  EXPECT_EQ(lockmetrics::process_entry(g_state.view, 1023)->process_id, ::getpid());
                }),
            0);
}

// Storing the value already set succeeds too, and the flag can be changed while collection is off.
// The header is read directly because the data calls would refuse in that state.
TEST_F(MetricsAdmin, DisplayFlagIsStored) {
  EXPECT_EQ(in_historian(1,
                         [] {
                           EXPECT_EQ(EnableDisableXOLDisplayFunctionNames(1), 0);
                           EXPECT_EQ(EnableDisableXOLDisplayFunctionNames(1), 0);
                           EXPECT_EQ(lockmetrics::header().display_function_names, 1);
                           EXPECT_EQ(EnableDisableXOLDisplayFunctionNames(0), 0);
                           EXPECT_EQ(lockmetrics::header().display_function_names, 0);
                         }),
            0);
}

TEST_F(MetricsAdmin, CountsOfManyProcessesAddUpPerBlock) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 40;
  HistorianSpec historian;
  historian.repositories = {{"KHORUS"}, {"KHORUS_AGGR"}};
  historian.metrics_processes = kWorkers + 2;
  historian.metrics_repositories = 2;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);

  Gate done, release;
  std::vector<int> workers;
  workers.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(start_child([&, w] {
      done.close_read();
      release.close_write();
      AttachContext context{};
      XOL_CHILD_CHECK_EQ(xol_internal_open(&context), 0);
      XOL_CHILD_CHECK(g_state.table_index >= 0);
      const ModuleId module = 1040 + w;
      for (int i = 0; i < kRounds; ++i) {
        // Half the locks name the module, half do not.
        const bool named = i % 2 == 0;
        const int rep = i % 2;
        XOL_CHILD_CHECK_EQ(named ? xolsys_lock_archives2(rep, module) : xolsys_lock_archives(rep),
                           0);
        // Worker 2 holds one archives lock far longer than anything else.
        if (w == 2 && i == 10) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        xolsys_unlock_archives(rep);
        XOL_CHILD_CHECK_EQ(named ? xol_lock_map_table2(module) : xol_lock_map_table(), 0);
        xol_unlock_map_table();
        XOL_CHILD_CHECK_EQ(named ? xol_lock_event_queue2(module) : xol_lock_event_queue(), 0);
        xol_unlock_event_queue();
      }
      done.post();
      release.wait();
      xol_internal_close(context.image, &context);
      return 0;
    }));
  }
  done.close_write();
  release.close_read();
  for (int w = 0; w < kWorkers; ++w) ASSERT_EQ(done.wait(), 0);

  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              const int count = kWorkers + 2;
              // Blocks: queue, map, repository 0, repository 1; the archives
              // locks alternate between the two repositories.
              const std::uint64_t taken[] = {kRounds, kRounds, kRounds / 2, kRounds / 2};
              // The named locks: the even rounds, whose archives are repository 0's.
              const std::uint64_t named[] = {kRounds / 2, kRounds / 2, kRounds / 2, 0};
              std::int32_t longest = 0;
              ModuleId longest_module = 0;
              for (int block = 0; block < 4; ++block) {
                Data d(count, block);
                EXPECT_EQ(d.status, 0);
                for (int w = 0; w < kWorkers; ++w) {
                  const int pid = workers[w];
                  auto entry =
                      std::find_if(d.processes.begin(), d.processes.end(),
                                   [&](const LockProcessEntry& e) { return e.process_id == pid; });
                  EXPECT_NE(entry, d.processes.end());
                  if (entry == d.processes.end()) continue;
                  const LockCounters& c = d.counters[entry - d.processes.begin()];
                  std::uint64_t holds = 0, waits = 0, modules = 0;
                  for (const LockBucketCounts& b : c.buckets) {
                    holds += b.hold_count;
                    waits += b.wait_count;
                  }
                  for (std::uint32_t n : c.module_counts) modules += n;
                  EXPECT_EQ(holds, taken[block]) << block << " " << w;
                  EXPECT_EQ(waits, taken[block]) << block << " " << w;
                  EXPECT_EQ(modules, named[block]) << block << " " << w;
                  EXPECT_EQ(c.module_counts[40 + w], modules);
                  EXPECT_EQ(c.current_module, 0);
                  if (c.longest_hold > longest) {
                    longest = c.longest_hold;
                    longest_module = c.longest_hold_module;
                  }
                }
              }
              EXPECT_GE(longest, 200000);
              EXPECT_EQ(longest_module, 1042);
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
  release.close_write();
  for (int pid : workers) EXPECT_EQ(wait_child(pid), 0);
}

}  // namespace
}  // namespace xol::test
