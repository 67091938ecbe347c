// What the measured locks record, with the counter replaced so that every
// time is exact.  Each test runs in a child that is its own history server
// and owner of the lock-metrics segment (entry 0).
#include <thread>

#include "tests/attach/fake_historian.h"
#include "tests/lockmetrics/counter_script.h"

namespace xol::test {
namespace {

using C = CounterScript;

// Each body runs in a child process, so the counter hook, the script and the attached segment of
// one test cannot reach another.
class LockTiming : public HistorianTest {
 protected:
  // Runs body in a child after setting up a historian with two repositories
  // and a lock-metrics segment for 2 processes, collecting.
  int in_historian(const std::function<void()>& body, bool collect = true) {
    // The hook goes in before the historian is created, because creation calibrates the counter's
    // overhead. The script is still empty then, so each calibration read returns the same `now`
    // and the overhead comes out as zero; scripted times therefore need no correction in the
    // bodies.
    return run_in_child([&] {
      C::install();
      HistorianSpec historian;
      historian.repositories = {{"KHORUS"}, {"KHORUS_AGGR"}};
      historian.metrics_processes = 2;
      historian.metrics_repositories = 2;
      historian.collect = collect;
      EXPECT_EQ(create_historian(historian), 0);
      // A failed setup ends the child with a nonzero result, which the caller's comparison with 0
      // reports, and the body does not run.
      if (HasFailure()) return 1;
      body();
      return child_result();
    });
  }

  // This process's counters (entry 0) of one block: 0 queue, 1 map, r + 2.
  static LockCounters counters(int block) {
    // The arrays have room for the two processes that in_historian configures; raising that number
    // means enlarging them too. The caller gets a copy of the record, so a later call does not
    // change one already taken.
    static LockMetricsHeader header;
    static LockProcessEntry processes[2];
    static LockCounters records[2];
    StatusCode status = block == 0   ? GetXOLLockMetricsDataForQueue(1, &header, processes, records)
                        : block == 1 ? GetXOLLockMetricsDataForMap(1, &header, processes, records)
                                     : GetXOLLockMetricsDataForRepository(1, block - 2, &header,
                                                                          processes, records);
    EXPECT_EQ(status, 0);
    return records[0];
  }

  // One archives lock of repository 1 whose wait and hold take the given
  // microseconds.
  static void lock_archives(std::int64_t wait, std::int64_t hold, ModuleId module) {
    // A measured lock reads the counter before waiting and again once it has the lock, and the
    // unlock reads it once more. For a wait of 5 and a hold of 1 the reads are t, t + 5000 and t +
    // 6000 ticks. `now` does not move, so each call starts from the same t; the script must be
    // empty on entry, or older values would be taken first.
    const std::int64_t t = C::now;
    C::add({t, t + wait * kMicro});
    EXPECT_EQ(xolsys_lock_archives2(1, module), 0);
    C::add({t + (wait + hold) * kMicro});
    EXPECT_EQ(xolsys_unlock_archives(1), 0);
  }
};

TEST_F(LockTiming, WaitsAndHoldsFallIntoBucketsByTheirMaximums) {
  EXPECT_EQ(in_historian([] {
              // Bounds (0, 10), (11, 100), (101, 1000), (1001, 10000).
              const std::int64_t waits[] = {5, 10, 11, 1000, 50000};
              // Maximums are inclusive: 10 stays in bucket 0 and 11 goes to bucket 1. Times above
              // the last maximum, such as the wait of 50000 and the hold of 20000, go to bucket 3.
              const std::int64_t holds[] = {1, 100, 101, 20000, 7};
              for (int i = 0; i < 5; ++i) lock_archives(waits[i], holds[i], 1024 + i);
              // Block 3 is repository 1, as blocks 0 and 1 belong to the queue and the map.
              LockCounters c = counters(3);
              EXPECT_EQ(c.buckets[0].wait_count, 2u);
              EXPECT_EQ(c.buckets[1].wait_count, 1u);
              EXPECT_EQ(c.buckets[2].wait_count, 1u);
              EXPECT_EQ(c.buckets[3].wait_count, 1u);
              EXPECT_EQ(c.total_wait, 5 + 10 + 11 + 1000 + 50000);
              EXPECT_EQ(c.buckets[0].hold_count, 2u);  // 1, 7
              EXPECT_EQ(c.buckets[1].hold_count, 1u);  // 100
              EXPECT_EQ(c.buckets[2].hold_count, 1u);  // 101
              EXPECT_EQ(c.buckets[3].hold_count, 1u);  // 20000
              EXPECT_EQ(c.total_hold, 1 + 100 + 101 + 20000 + 7);
              EXPECT_EQ(c.longest_hold, 20000);
              // The hold of 20000 is the fourth call, made under module 1024 + 3.
              EXPECT_EQ(c.longest_hold_module, 1027);
              EXPECT_EQ(c.current_module, 0);
              // A module's count sits at its id less 1000, so modules 1024 to 1028 use indexes 24
              // to 28.
              for (int i = 0; i < 5; ++i) EXPECT_EQ(c.module_counts[24 + i], 1u);
              // Only repository 1's block moved.
              LockCounters other = counters(2);
              EXPECT_EQ(other.total_hold + other.total_wait, 0);
              EXPECT_EQ(other.buckets[0].hold_count, 0u);
            }),
            0);
}

TEST_F(LockTiming, CounterOverheadIsTakenOffAndCanMakeAWaitNegative) {
  // in_historian is not used here because the calibration values have to be in the script before
  // the historian is created.
  EXPECT_EQ(run_in_child([] {
              C::install();
              // Calibration reads the counter 101 times: 2000 ticks per read.
              const std::int64_t t = C::now;
              // The 101 reads span 100 intervals, and only the last read differs: 200000 ticks
              // over 100 intervals gives the 2000 per read.
              C::add({t});
              for (int i = 0; i < 99; ++i) C::add({t});
              C::add({t + 200000});
              HistorianSpec historian;
              historian.metrics_processes = 1;
              historian.metrics_repositories = 1;
              historian.collect = true;
              EXPECT_EQ(create_historian(historian), 0);
              // The overhead comes off each interval. The wait is 500 - 2000 = -1500 ticks, and
              // the hold is 14000 - 2000 = 12000 ticks, or 12 microseconds.
              C::add({t, t + 500, t + 500 + 12 * kMicro + 2000});
              EXPECT_EQ(xol_lock_map_table(), 0);
              EXPECT_EQ(xol_unlock_map_table(), 0);
              static LockMetricsHeader header;
              static LockProcessEntry processes[1];
              static LockCounters records[1];
              EXPECT_EQ(GetXOLLockMetricsDataForMap(1, &header, processes, records), 0);
              // 500 - 2000 ticks: -1.5 microseconds, truncated toward zero.
              EXPECT_EQ(records[0].total_wait, -1);
              // A negative wait is still counted, in bucket 0, whose maximum is the first one not
              // below it.
              EXPECT_EQ(records[0].buckets[0].wait_count, 1u);
              EXPECT_EQ(records[0].total_hold, 12);
              return child_result();
            }),
            0);
}

// Ids outside the counted range are still timed and still shown as the current holder; they only
// leave the module counts alone.
TEST_F(LockTiming, ModuleCountsCoverModuleIdsFrom1000To1599) {
  EXPECT_EQ(in_historian([] {
              struct Case {
                ModuleId module;
                int counted;  // index of the module count, -1 none
              } cases[] = {{1599, 599}, {1000, 0}, {1600, -1}, {999, -1}, {-5, -1}};
              for (const Case& c : cases) {
                EXPECT_EQ(xol_lock_map_table2(c.module), 0);
                // While held, the holder is shown.
                EXPECT_EQ(counters(1).current_module, c.module);
                EXPECT_EQ(xol_unlock_map_table(), 0);
              }
              // The plain lock call names no module, so the holder shows as 0 even while the lock
              // is held.
              EXPECT_EQ(xol_lock_map_table(), 0);
              EXPECT_EQ(counters(1).current_module, 0);
              EXPECT_EQ(xol_unlock_map_table(), 0);
              LockCounters c = counters(1);
              std::uint64_t sum = 0;
              for (std::uint32_t n : c.module_counts) sum += n;
              // A sum of 2 covers the whole array, so ids 1600, 999 and -5 cannot have been
              // counted under some other index.
              EXPECT_EQ(sum, 2u);
              EXPECT_EQ(c.module_counts[599], 1u);
              EXPECT_EQ(c.module_counts[0], 1u);
              // Five cases and the plain lock make six holds. The script is empty and `now` stands
              // still, so each lasts 0 and falls into bucket 0.
              EXPECT_EQ(c.buckets[0].hold_count, 6u);
            }),
            0);
}

// An equal hold of 300 by module 1041 and a shorter one by 1042 leave module 1040 on record; 301
// is enough to replace it.
TEST_F(LockTiming, LongestHoldChangesOnlyForAStrictlyLongerHold) {
  EXPECT_EQ(in_historian([] {
              lock_archives(0, 300, 1040);
              lock_archives(0, 300, 1041);
              lock_archives(0, 299, 1042);
              LockCounters c = counters(3);
              EXPECT_EQ(c.longest_hold, 300);
              EXPECT_EQ(c.longest_hold_module, 1040);
              lock_archives(0, 301, 1043);
              EXPECT_EQ(counters(3).longest_hold_module, 1043);
            }),
            0);
}

// Starts with collection off, by the last argument to in_historian, and then switches it at three
// points: between locks, during a hold and during a wait.
TEST_F(LockTiming, CollectionRulesAtTheEdgesOfAWaitAndAHold) {
  EXPECT_EQ(in_historian(
                [] {
                  // Off: nothing recorded, neither lock nor unlock.
                  EXPECT_EQ(xolsys_lock_archives2(1, 1050), 0);
                  EXPECT_EQ(xolsys_unlock_archives(1), 0);
                  EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                  LockCounters c = counters(3);
                  EXPECT_EQ(c.buckets[0].wait_count + c.buckets[0].hold_count, 0u);
                  EXPECT_EQ(c.module_counts[50], 0u);

                  // Switched off while held: the hold is still recorded.
                  const std::int64_t t = C::now;
                  // The lock is obtained at t + 3 microseconds and released at t + 50, which gives
                  // a wait of 3 and a hold of 47.
                  C::add({t, t + 3 * kMicro});
                  EXPECT_EQ(xolsys_lock_archives2(1, 1051), 0);
                  EXPECT_EQ(EnableDisableXOLLockMetricsData(0), 0);
                  C::add({t + 50 * kMicro});
                  EXPECT_EQ(xolsys_unlock_archives(1), 0);
                  EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                  c = counters(3);
                  EXPECT_EQ(c.total_wait, 3);
                  EXPECT_EQ(c.total_hold, 47);
                  EXPECT_EQ(c.longest_hold_module, 1051);

                  // Switched on during the wait: the hold is recorded, no wait.
                  EXPECT_EQ(EnableDisableXOLLockMetricsData(0), 0);
                  Gate held;
                  // The second thread takes the lock while collection is off and posts only once
                  // it has it, so the main thread cannot get there first. The sleep gives the main
                  // thread time to block in its own lock call before collection is switched on; if
                  // it arrived later, its wait would start with collection on and be recorded.
                  std::thread holder([&] {
                    EXPECT_EQ(xolsys_lock_archives(1), 0);
                    held.post();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
                    EXPECT_EQ(xolsys_unlock_archives(1), 0);
                  });
                  held.wait();
                  EXPECT_EQ(xolsys_lock_archives2(1, 1052), 0);
                  holder.join();
                  // The script is empty, so both ends of the hold read `now`: the lock saw the old
                  // value and the unlock sees one 9 microseconds later. Moving it after the join
                  // keeps the other thread from reading it at the same time.
                  C::now += 9 * kMicro;
                  EXPECT_EQ(xolsys_unlock_archives(1), 0);
                  c = counters(3);
                  EXPECT_EQ(c.buckets[0].wait_count, 1u);  // only the earlier 3 us
                  EXPECT_EQ(c.total_wait, 3);
                  EXPECT_EQ(c.total_hold, 47 + 9);
                  EXPECT_EQ(c.module_counts[52], 1u);
                },
                false),
            0);
}

TEST_F(LockTiming, TicksNearTwoToTheSixtySecondConvertExactly) {
  EXPECT_EQ(in_historian([] {
              // The wait is 1000 ticks, or 1 microsecond. The hold is 2^62 = 4611686018427387904
              // ticks, which divided by 1000 and truncated gives the total expected below.
              const std::int64_t t = 1000;
              const std::int64_t span = std::int64_t{1} << 62;
              C::add({t, t + 1000, t + 1000 + span});
              EXPECT_EQ(xolsys_lock_archives2(0, 1060), 0);
              EXPECT_EQ(xolsys_unlock_archives(0), 0);
              LockCounters c = counters(2);
              EXPECT_EQ(c.total_wait, 1);
              EXPECT_EQ(c.total_hold, 4611686018427387);
              EXPECT_EQ(c.buckets[3].hold_count, 1u);
              // Longer than the 32-bit field can show: kept at its largest.
              EXPECT_EQ(c.longest_hold, INT32_MAX);
              // The module is recorded along with the capped time.
              EXPECT_EQ(c.longest_hold_module, 1060);
            }),
            0);
}

// Each tested repository is held for as many microseconds as its index, so a time recorded in the
// wrong block would show as a wrong total. Indexes 127 and 128 lie on either side of the largest
// signed 8-bit value, and 139 is the last repository.
TEST_F(LockTiming, EveryRepositoryIndexIsMeasured) {
  EXPECT_EQ(run_in_child([] {
              C::install();
              HistorianSpec historian;
              historian.repositories.assign(140, RepositorySpec{"R", 1, 1, 1, 16});
              historian.metrics_processes = 1;
              historian.metrics_repositories = 140;
              historian.collect = true;
              EXPECT_EQ(create_historian(historian), 0);
              for (int r : {0, 127, 128, 139}) {
                const std::int64_t t = C::now;
                // The wait ends at 2 microseconds and the hold at 2 + r, so index 139 is held for
                // 139 and index 0 for none.
                C::add({t, t + 2 * kMicro, t + (2 + r) * kMicro});
                EXPECT_EQ(xolsys_lock_archives2(r, 1001), 0);
                EXPECT_EQ(xolsys_unlock_archives(r), 0);
              }
              static LockMetricsHeader header;
              static LockProcessEntry processes[1];
              static LockCounters records[1];
              for (int r : {0, 127, 128, 139}) {
                EXPECT_EQ(GetXOLLockMetricsDataForRepository(1, r, &header, processes, records), 0);
                EXPECT_EQ(records[0].total_wait, 2) << r;
                EXPECT_EQ(records[0].total_hold, r) << r;
                EXPECT_EQ(records[0].module_counts[1], 1u) << r;
              }
              // With 140 repositories the valid indexes end at 139, so 140 is refused.
              EXPECT_EQ(GetXOLLockMetricsDataForRepository(1, 140, &header, processes, records),
                        -5018);
              return child_result();
            }),
            0);
}

}  // namespace
}  // namespace xol::test
