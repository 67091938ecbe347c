// The collector claim of the history server on a real segment between real
// processes: declared while it runs and withdrawn after, refused to a second
// collector, and an ended process's entry freed only once a snapshot has
// shown it, as it still is, in every lock.
#include <algorithm>
#include <cstring>

#include "lockmetrics/process_state.h"
#include "tests/attach/fake_historian.h"
#include "tools/server/collector_claim.h"

namespace xol::test {
namespace {

using lockmetrics::g_state;
using xoltool::CollectorClaim;
using xoltool::MetricsSnapshot;

bool entry_zero(std::int32_t index) {
  auto zero = [](const void* bytes, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
  };
  bool all = zero(lockmetrics::process_entry(g_state.view, index), sizeof(LockProcessEntry));
  for (int block = 0; block < lockmetrics::block_count(); ++block)
    all = all && zero(lockmetrics::counters_of(block, index), sizeof(LockCounters));
  return all;
}

using MetricsCollector = HistorianTest;

TEST_F(MetricsCollector, FreesAnEndedProcessesEntryOnceASnapshotHoldsItsCounts) {
  HistorianSpec historian;
  historian.repositories = {{"KHORUS"}, {"KHORUS_AGGR"}};
  historian.metrics_processes = 4;
  historian.metrics_repositories = 2;
  historian.collect = true;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);

  Gate declared, worked, second_done, finished;
  const int collector = start_child([&] {
    AttachContext context{};
    EXPECT_EQ(xol_internal_open(&context), 0);
    {
      CollectorClaim claim;
      EXPECT_TRUE(claim.declared());
      EXPECT_EQ(lockmetrics::collector_pid(lockmetrics::header()), ::getpid());
      declared.post(g_state.table_index);
      const std::int32_t worker = worked.wait();
      EXPECT_GT(worker, 0);
      EXPECT_EQ(second_done.wait(), 0);
      // The worker's entry, left while this collector ran: free, with its
      // name and counts.
      const std::int32_t index = 2;
      EXPECT_EQ(lockmetrics::process_entry(g_state.view, index)->process_id, -worker);
      EXPECT_EQ(lockmetrics::counters_of(3, index)->buckets[0].hold_count +
                    lockmetrics::counters_of(3, index)->buckets[1].hold_count,
                3u);

      MetricsSnapshot snapshot;
      EXPECT_EQ(xoltool::read_snapshot(context, 4, -1, &snapshot), 0);
      EXPECT_EQ(snapshot.objects.size(), 4u);
      if (snapshot.objects.size() != 4u) return 1;
      // Snapshots that do not hold the entry's last counts free nothing:
      // one without a lock, one that saw the entry at another departure,
      // one that saw it in use in one lock.
      MetricsSnapshot missing = snapshot;
      missing.objects.pop_back();
      MetricsSnapshot other_departure = snapshot;
      for (auto& object : other_departure.objects)
        lockmetrics::set_departed_at(&object.processes[index], 1);
      MetricsSnapshot in_use_once = snapshot;
      in_use_once.objects[1].processes[index].process_id = worker;
      for (const MetricsSnapshot* stale : {&missing, &other_departure, &in_use_once}) {
        claim.free_taken(*stale);
        EXPECT_EQ(lockmetrics::process_entry(g_state.view, index)->process_id, -worker);
      }
      claim.free_taken(snapshot);
      EXPECT_TRUE(entry_zero(index));
      // Entries in use stay.
      EXPECT_EQ(lockmetrics::process_entry(g_state.view, 0)->process_id, server.pid());
      EXPECT_EQ(lockmetrics::process_entry(g_state.view, 1)->process_id, ::getpid());
    }
    EXPECT_EQ(lockmetrics::collector_pid(lockmetrics::header()), 0);
    EXPECT_EQ(xol_internal_close(context.image, &context), 0);
    finished.post();
    return child_result();
  });
  ASSERT_EQ(declared.wait(), 1);

  const int worker = start_child([&] {
    AttachContext context{};
    if (xol_internal_open(&context) != 0 || g_state.table_index != 2) return 1;
    for (int i = 0; i < 3; ++i) {
      xolsys_lock_archives2(1, 1013);
      xolsys_unlock_archives(1);
    }
    xol_internal_close(context.image, &context);
    return 0;
  });
  EXPECT_EQ(wait_child(worker), 0);
  worked.post(worker);

  // A second collector while the first runs is refused and leaves the
  // declaration alone.
  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              {
                CollectorClaim second;
                EXPECT_FALSE(second.declared());
              }
              EXPECT_EQ(lockmetrics::collector_pid(lockmetrics::header()), collector);
              xol_internal_close(context.image, &context);
              return child_result();
            }),
            0);
  second_done.post();
  EXPECT_EQ(finished.wait(), 0);
  EXPECT_EQ(wait_child(collector), 0);
}

}  // namespace
}  // namespace xol::test
