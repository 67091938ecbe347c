// Attaching to and detaching from a history server played by the test, the
// undo of a failed attach, and repository lookup.
#include "tests/attach/fake_historian.h"

namespace xol::test {
namespace {

using Attach = HistorianTest;

// Checks attach, lookup and detach against a history server that lives in its own child process.
// Attach state is process-wide, so each attach runs in a further child and the test process itself
// stays unattached. Expectations that fail in such a child reach the parent only through its exit
// status, which is why the bodies end in child_result() and the parent expects 0. The server has
// to report status 0 before a child attaches, since only then are its segment and mutexes in
// place.
TEST_F(Attach, AttachFillsTheContextAndDetachReleasesEverything) {
  HistorianSpec historian;
  historian.repositories = {{"KHORUS", 3}, {"KHORUS_AGGR", 1}, {"SIXTEEN_CHARS_AB", 2}};
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  EXPECT_EQ(run_in_child([] {
              // The second round attaches in the same process, so anything the first detach left
              // held would get in its way.
              for (int round = 0; round < 2; ++round) {
                AttachContext context{};
                EXPECT_EQ(xol_internal_open(&context), 0);
                EXPECT_NE(context.image, nullptr);
                EXPECT_NE(context.repositories, nullptr);
                // EXPECT does not stop the body, so leave here before the null pointers of a
                // failed attach are followed.
                if (HasFailure()) return 1;
                EXPECT_EQ(reinterpret_cast<std::uint8_t*>(context.map_header),
                          reinterpret_cast<std::uint8_t*>(context.image) + 84);
                EXPECT_EQ(context.repositories[0].record->number_arcs, 3);
                // Lookup is exact and case-sensitive, in image order; a name
                // filling all 16 bytes has no terminator in the image.
                EXPECT_EQ(xol_find_repository("KHORUS", &context), 0);
                EXPECT_EQ(xol_find_repository("KHORUS_AGGR", &context), 1);
                EXPECT_EQ(xol_find_repository("SIXTEEN_CHARS_AB", &context), 2);
                // Seventeen characters whose first 16 equal a stored name: a comparison cut off at
                // the field's 16 bytes would wrongly find entry 2.
                EXPECT_EQ(xol_find_repository("SIXTEEN_CHARS_ABC", &context), -103);
                EXPECT_EQ(xol_find_repository("khorus", &context), -103);
                // Longer than KHORUS and a prefix of KHORUS_AGGR, so a prefix match in either
                // direction would show here.
                EXPECT_EQ(xol_find_repository("KHORUS_", &context), -103);
                EXPECT_EQ(xol_find_repository("", &context), -103);
                // The repository mutexes open on first lock.
                EXPECT_EQ(xolsys_lock_archives(2), 0);
                EXPECT_EQ(xolsys_unlock_archives(2), 0);
                EXPECT_EQ(xol_internal_close(context.image, &context), 0);
                EXPECT_EQ(context.repositories, nullptr);
                // Nothing is left held: the locks are closed again.
                EXPECT_EQ(xol_lock_map_table(), -2516);
                EXPECT_EQ(xol_lock_event_queue(), -2516);
                EXPECT_EQ(xolsys_lock_archives(0), -2516);
              }
              return child_result();
            }),
            0);
}

// The view array keeps the length it was prepared with, here 2, whatever number_reps says later. A
// lookup that trusted the image would run past the second view when the name is unknown.
TEST_F(Attach, LookupKeepsToTheViewsPreparedAtAttach) {
  HistorianSpec historian;
  historian.repositories = {{"KHORUS"}, {"KHORUS_AGGR"}};
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  EXPECT_EQ(run_in_child([] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              if (HasFailure()) return 1;
              // The server (or damage) raises the count after the attach: the
              // lookup walks the two views it has, not a million.
              context.image->header.number_reps = 1000000;
              EXPECT_EQ(xol_find_repository("KHORUS_AGGR", &context), 1);
              EXPECT_EQ(xol_find_repository("UNKNOWN", &context), -103);
              // The image is shared memory, so the true count goes back before the detach.
              context.image->header.number_reps = 2;
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
}

// Each case leaves out one thing the attach needs, then probes by hand for leftovers in the same
// process. The order of the probes matters, as each closes what it opened before the next one
// starts.
TEST_F(Attach, FailedAttachUndoesEveryEarlierStep) {
  struct Case {
    bool map_table, event_queue, repositories;
    StatusCode expected;
  } cases[] = {
      {false, true, true, -2518},
      {true, false, true, -2518},
      // An image without repositories gives no repository lock table.
      {true, true, false, -2534},
  };
  for (const Case& c : cases) {
    HistorianSpec historian;
    historian.map_table_mutex = c.map_table;
    historian.event_queue_mutex = c.event_queue;
    // With no repositories the image is 96 + 12 * 2 + 64 = 184 bytes, number_reps is 0 and the
    // server creates no repository mutexes.
    if (!c.repositories) historian.repositories.clear();
    FakeHistorian server(historian);
    ASSERT_EQ(server.status(), 0);
    EXPECT_EQ(run_in_child([&] {
                AttachContext context{};
                EXPECT_EQ(xol_internal_open(&context), c.expected);
                // No segment handle and no mutex are left behind: opening
                // them by hand works as in a fresh process.
                void* view = nullptr;
                // A segment handle left over from the failed attach would make this open fail,
                // because a process may hold only one.
                EXPECT_EQ(xol_open_shared_mem(1, &view), 0);
                EXPECT_EQ(xol_close_shared_mem(1, &view), 0);
                if (c.map_table) {
                  EXPECT_EQ(xol_open_map_table_mutex(), 0);
                  EXPECT_EQ(xol_close_map_table_mutex(), 0);
                }
                if (c.event_queue && c.map_table) {
                  EXPECT_EQ(xol_open_event_queue_mutex(), 0);
                }
                // Closing gives 0 only where the lines above opened the mutex. In the other two
                // cases -2516 shows that the failed attach left none open.
                EXPECT_EQ(xol_close_event_queue_mutex(), c.event_queue && c.map_table ? 0 : -2516);
                // The repository lock table is gone too.
                EXPECT_EQ(xol_create_repositories_mutex(1, 1), 0);
                EXPECT_EQ(xol_close_repositories_mutex(1), 0);
                return child_result();
              }),
              0);
  }
}

// No server is started, so there is no segment to open.
TEST_F(Attach, NoHistoryServerGivesTheOpenFailure) {
  EXPECT_EQ(run_in_child([] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), -2506);
              return child_result();
            }),
            0);
}

TEST_F(Attach, AttachRegistersInLockMetricsWhenTheSegmentExists) {
  HistorianSpec historian;
  historian.metrics_processes = 3;
  historian.metrics_repositories = 1;
  FakeHistorian server(historian);
  ASSERT_EQ(server.status(), 0);
  Gate attached, release;
  // This child stays attached while the monitor below looks. It posts its status only after the
  // attach, so its entry is taken before the monitor's.
  const int child = start_child([&] {
    attached.close_read();
    release.close_write();
    AttachContext context{};
    const StatusCode status = xol_internal_open(&context);
    attached.post(status);
    release.wait();
    xol_internal_close(context.image, &context);
    return 0;
  });
  // Without closing this end, the wait below would block forever if the child died before posting.
  attached.close_write();
  release.close_read();
  ASSERT_EQ(attached.wait(), 0);
  // A monitor sees the server in entry 0 and the attached child in entry 1.
  EXPECT_EQ(run_in_child([&] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              // The spec leaves collect false, so the server has not switched collection on and
              // the monitor does it.
              EXPECT_EQ(EnableDisableXOLLockMetricsData(1), 0);
              LockMetricsHeader header;
              // One element for each of the metrics_processes = 3 entries the segment was made
              // with.
              LockProcessEntry processes[3];
              static LockCounters counters[3];
              EXPECT_EQ(GetXOLLockMetricsDataForQueue(1, &header, processes, counters), 0);
              EXPECT_EQ(processes[0].process_id, server.pid());
              EXPECT_EQ(processes[1].process_id, child);
              EXPECT_EQ(processes[2].process_id, ::getpid());
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
  // End of file on the pipe ends the child's wait, and it detaches. It is reaped before the
  // server's destructor runs.
  release.close_write();
  EXPECT_EQ(wait_child(child), 0);
}

// A default spec has metrics_processes = -1, so no metrics segment exists. The attach still
// returns 0, and the close afterwards finds nothing to close.
TEST_F(Attach, AttachSucceedsWithoutLockMetrics) {
  FakeHistorian server(HistorianSpec{});
  ASSERT_EQ(server.status(), 0);
  EXPECT_EQ(run_in_child([] {
              AttachContext context{};
              EXPECT_EQ(xol_internal_open(&context), 0);
              EXPECT_EQ(GetXOLLockMetricsOperationMode(), 0);
              EXPECT_EQ(CloseXOLLockMetricsSharedMemory(), -5042);
              EXPECT_EQ(xol_internal_close(context.image, &context), 0);
              return child_result();
            }),
            0);
}

}  // namespace
}  // namespace xol::test
