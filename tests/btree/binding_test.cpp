// Descriptors bound to their key files: a binding follows the runtime's
// close and open of the number and a fork, a descriptor replaced behind the
// runtime is caught when asked for, and searches beside a writer that holds
// the lock for runs of changes get only right answers, lock-free or under
// the read lock.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/journal_format.h"
#include "btree/writer_queue.h"
#include "platform/last_reason.h"
#include "tests/btree/key_file_fixture.h"

namespace xol::test {
namespace {

// Point id's record tagged so that its words tell one file from another.
KeyRecord tagged(std::int32_t id, std::int32_t tag) { return make_record(id, 100, 160, tag); }

std::vector<KeyRecord> checked_records_of(int fd) {
  std::vector<KeyRecord> records;
  const btree::KeyFileReport report = btree::check_key_file(fd, &records);
  EXPECT_TRUE(report.ok) << report.problem;
  return records;
}

// Two key files, each with point 7's record tagged 1 (in a) and 2 (in b).
void make_tagged_files(const std::string& a, const std::string& b) {
  for (const auto& [path, tag] : {std::pair{a, 1}, std::pair{b, 2}}) {
    const int fd = create_empty_key_file(path);
    KeyRecord r = tagged(7, tag);
    ASSERT_EQ(xol_btree_insert(fd, &r), 0);
    vyr_closef(fd);
  }
}

int search_tag(int fd, std::int32_t id) {
  KeyRecord found{};
  const Timestamp at{150, 0};
  if (xol_btree_search(fd, id, &at, &found) != SEARCH_FOUND) return -1;
  return found.aux1;
}

TEST(DescriptorBinding, FollowsTheRuntimesCloseAndOpenOfTheNumber) {
  TempDir dir;
  const std::string a = dir.file("a.dat"), b = dir.file("b.dat");
  ASSERT_NO_FATAL_FAILURE(make_tagged_files(a, b));
  int fd = vyr_openf(a.c_str(), VYR_O_RDWR, 0);
  ASSERT_EQ(search_tag(fd, 7), 1);
  // The same number, now another file: its answers, not the first file's.
  vyr_closef(fd);
  const int again = vyr_openf(b.c_str(), VYR_O_RDWR, 0);
  ASSERT_EQ(again, fd);
  EXPECT_EQ(search_tag(again, 7), 2);
  KeyRecord changed = tagged(7, 3);
  EXPECT_EQ(xol_btree_update(again, &changed, &changed), 0);
  EXPECT_EQ(search_tag(again, 7), 2);  // update keeps aux1; the end moved
  KeyRecord added = tagged(8, 4);
  EXPECT_EQ(xol_btree_insert(again, &added), 0);
  EXPECT_EQ(search_tag(again, 8), 4);
  // A forked child binds anew and changes through the inherited number; the
  // parent sees the change.
  EXPECT_EQ(run_in_child([&] {
              KeyRecord r = tagged(9, 5);
              XOL_CHILD_CHECK_EQ(search_tag(again, 8), 4);
              XOL_CHILD_CHECK_EQ(xol_btree_insert(again, &r), 0);
              XOL_CHILD_CHECK_EQ(search_tag(again, 9), 5);
              return 0;
            }),
            0);
  EXPECT_EQ(search_tag(again, 9), 5);
  vyr_closef(again);
  // The first file was never written through the second's binding.
  fd = vyr_openf(a.c_str(), VYR_O_RDWR, 0);
  EXPECT_EQ(search_tag(fd, 8), -1);
  EXPECT_EQ(checked_records_of(fd).size(), 1u);
  vyr_closef(fd);
}

// A descriptor replaced behind the runtime (dup2 onto its number) keeps its
// binding; XOL_CHECK_DESCRIPTORS=1 catches it on the next call.  The setting
// is read once per process: each case runs in a child of its own.
TEST(DescriptorBinding, AReplacedDescriptorIsCaughtWhenChecked) {
  TempDir dir;
  const std::string a = dir.file("a.dat"), b = dir.file("b.dat");
  ASSERT_NO_FATAL_FAILURE(make_tagged_files(a, b));
  const ChildExit status = run_in_child([&] {
    ::setenv("XOL_CHECK_DESCRIPTORS", "1", 1);
    const int fd = vyr_openf(a.c_str(), VYR_O_RDWR, 0);
    XOL_CHILD_CHECK_EQ(search_tag(fd, 7), 1);
    const int other = ::open(b.c_str(), O_RDWR | O_CLOEXEC);
    XOL_CHILD_CHECK(other >= 0);
    XOL_CHILD_CHECK_EQ(::dup2(other, fd), fd);
    ::close(other);
    platform::take_last_reason();
    KeyRecord found{};
    const Timestamp at{150, 0};
    XOL_CHILD_CHECK_EQ(xol_btree_search(fd, 7, &at, &found), SEARCH_READ_FAILED);
    XOL_CHILD_CHECK(platform::take_last_reason().find("behind the runtime") != std::string::npos);
    // A change checks the identity under its hold: it goes to the file the
    // descriptor names now.
    KeyRecord r = tagged(8, 9);
    XOL_CHILD_CHECK_EQ(xol_btree_insert(fd, &r), 0);
    // Opened again through the runtime, the number serves the new file.
    vyr_closef(fd);
    const int again = vyr_openf(b.c_str(), VYR_O_RDWR, 0);
    XOL_CHILD_CHECK(again == fd && search_tag(again, 7) == 2 && search_tag(again, 8) == 9);
    return 0;
  });
  EXPECT_EQ(status, 0);
  int fd = vyr_openf(a.c_str(), 0, 0);
  EXPECT_EQ(checked_records_of(fd).size(), 1u);  // nothing went into the wrong file
  vyr_closef(fd);
}

// ---- searches beside a writer of runs of changes ------------------------------

constexpr int kPoints = 60;
constexpr int kRun = 64;  // changes under one hold of the write lock

// The fixed records: point p from 100 to 160, whose aux4 is always a
// function of its aux3, so a search that saw half an update would show it.
KeyRecord fixed(std::int32_t p, std::int32_t v) {
  KeyRecord r = make_record(p, 100, 160, p);
  r.aux3 = v;
  r.aux4 = v * 7 + p;
  return r;
}

// Runs of kRun changes under one hold: updates of the fixed records and
// inserts and deletes of records after them (splits and merges all along
// the paths to them), until stop is set.
int write_runs(const std::string& path, const std::atomic<int>* stop) {
  const int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
  XOL_CHILD_CHECK(fd >= 0);
  int v = 1, churn = 0;
  while (stop->load() == 0) {
    XOL_CHILD_CHECK_EQ(vyr_lockf_write(fd), 0);
    for (int i = 0; i < kRun; ++i, ++v) {
      const int p = v % kPoints;
      KeyRecord r = fixed(p, v);
      XOL_CHILD_CHECK_EQ(xol_btree_update_lock(fd, &r, &r), 0);
      const int k = churn % 400;  // 400 keys added, then deleted, again and again
      KeyRecord extra = make_record(k % kPoints, 1000 + k / kPoints, 1001 + k / kPoints, 0);
      const bool add = (churn / 400) % 2 == 0;
      ++churn;
      XOL_CHILD_CHECK_EQ(
          add ? xol_btree_insert_lock(fd, &extra) : xol_btree_delete_lock(fd, &extra), 0);
    }
    vyr_unlockf(fd);
  }
  vyr_closef(fd);
  return 0;
}

// Searches the fixed records until stop is set; returns how many answers
// were wrong, and counts the searches made in *made.
int search_until(const std::string& path, bool under_read_lock, const std::atomic<int>* stop,
                 std::atomic<long>* made) {
  const int fd = vyr_openf(path.c_str(), 0, 0);
  XOL_CHILD_CHECK(fd >= 0);
  int wrong = 0;
  for (int p = 0; stop->load() == 0; p = (p + 1) % kPoints) {
    KeyRecord found{};
    const Timestamp at{150, 0};
    int outcome;
    if (under_read_lock) {
      XOL_CHILD_CHECK_EQ(vyr_lockf_read(fd), 0);
      outcome = xol_btree_search_lock(fd, p, &at, &found);
      vyr_unlockf(fd);
    } else {
      outcome = xol_btree_search(fd, p, &at, &found);
    }
    if (outcome != SEARCH_FOUND || found.id != p || found.aux4 != found.aux3 * 7 + p) ++wrong;
    made->fetch_add(1);
  }
  vyr_closef(fd);
  return wrong > 99 ? 99 : wrong;
}

// A key file holding the fixed records.
int fixed_key_file(const std::string& path) {
  const int fd = create_empty_key_file(path);
  for (int p = 0; p < kPoints; ++p) {
    KeyRecord r = fixed(p, 0);
    EXPECT_EQ(xol_btree_insert(fd, &r), 0);
  }
  return fd;
}

// A pipe that one side says a byte into and the other hears it from.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() { EXPECT_EQ(::pipe(fds), 0); }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool say(int times = 1) {
    for (int i = 0; i < times; ++i)
      if (::write(fds[1], "x", 1) != 1) return false;
    return true;
  }
  bool hear() {
    char byte;
    return ::read(fds[0], &byte, 1) == 1;
  }
};

// A process whose descriptor of the key file is bound by a search, that
// says so on `bound`, waits to hear `go`, and then runs `then` on it.
int start_bound_waiter(const std::string& path, bool writes, Signal& bound, Signal& go,
                       const std::function<int(int)>& then) {
  return start_child([&, writes] {
    const int wfd = vyr_openf(path.c_str(), writes ? VYR_O_RDWR : 0, 0);
    KeyRecord got;
    const Timestamp at{150, 0};
    XOL_CHILD_CHECK_EQ(xol_btree_search(wfd, 1, &at, &got), SEARCH_FOUND);
    XOL_CHILD_CHECK(bound.say());
    XOL_CHILD_CHECK(go.hear());
    return then(wfd);
  });
}

// A process that takes the write lock, makes `change` under it (so the
// change counter stays odd), says so on `held` and holds on until killed.
int start_holder(const std::string& path, Signal& held, const std::function<int(int)>& change) {
  return start_child([&] {
    const int hfd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    XOL_CHILD_CHECK_EQ(vyr_lockf_write(hfd), 0);
    XOL_CHILD_CHECK_EQ(change(hfd), 0);
    XOL_CHILD_CHECK(held.say());
    for (;;) ::pause();
    return 0;
  });
}

TEST(FairSearch, SearchesBesideRunsOfChangesGetOnlyRightAnswers) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  const int fd = fixed_key_file(path);
  // Shared with the children: the stop word and the searches made.
  struct Shared {
    std::atomic<int> stop;
    std::atomic<long> made[3];
    std::atomic<long> single_changes;
  };
  void* page =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  Shared* shared = new (page) Shared{};
  std::vector<int> searchers;
  searchers.reserve(3);
  for (int i = 0; i < 3; ++i)
    searchers.push_back(start_child(
        [&, i] { return search_until(path, i == 2, &shared->stop, &shared->made[i]); }));
  const int single = start_child([&] {
    // A writer of single changes beside the writer of runs.
    const int wfd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    for (int v = 0; shared->stop.load() == 0; ++v) {
      KeyRecord r = make_record(kPoints + v % 7, 100, 160, 0);
      XOL_CHILD_CHECK_EQ(v / 7 % 2 == 0 ? xol_btree_insert(wfd, &r) : xol_btree_delete(wfd, &r), 0);
      shared->single_changes.fetch_add(1);
    }
    return 0;
  });
  const int runs = start_child([&] { return write_runs(path, &shared->stop); });
  ::usleep(1500000);
  shared->stop.store(1);
  EXPECT_EQ(wait_child(runs), 0);
  EXPECT_EQ(wait_child(single), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i == 2 ? "under the read lock" : "taking no lock");
    EXPECT_EQ(wait_child(searchers[i]), 0) << "wrong answers";
    EXPECT_GT(shared->made[i].load(), 0);  // none starved
  }
  EXPECT_GT(shared->single_changes.load(), 0);  // nor the writer of single changes
  ::munmap(page, sizeof(Shared));
  EXPECT_EQ(checked_records_of(fd).size() >= static_cast<std::size_t>(kPoints), true);
  vyr_closef(fd);
}

// A writer that holds the lock is killed while a writer and a reader are
// queued behind it, asleep: both still get the lock (the dead holder turns
// no word, so their sleeps must end by themselves) and do their work.
TEST(FairSearch, WaitersQueuedBehindAKilledWriterGetTheLock) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  const int fd = create_empty_key_file(path);
  KeyRecord first = fixed(1, 0);
  ASSERT_EQ(xol_btree_insert(fd, &first), 0);
  // The waiters bind their descriptors first (a search each), so that they
  // queue with the library rather than in the kernel alone.
  Signal bound, go, held;
  const int writer = start_bound_waiter(path, true, bound, go, [](int wfd) {
    KeyRecord r = fixed(3, 0);
    return xol_btree_insert(wfd, &r);
  });
  const int reader = start_bound_waiter(path, false, bound, go, [](int wfd) {
    KeyRecord got;
    const Timestamp at{150, 0};
    XOL_CHILD_CHECK_EQ(vyr_lockf_read(wfd), 0);
    XOL_CHILD_CHECK_EQ(xol_btree_search_lock(wfd, 2, &at, &got), SEARCH_FOUND);
    return vyr_unlockf(wfd);
  });
  ASSERT_TRUE(bound.hear() && bound.hear());
  const int holder = start_holder(path, held, [](int hfd) {
    KeyRecord r = fixed(2, 0);
    return xol_btree_insert_lock(hfd, &r);
  });
  ASSERT_TRUE(held.hear());
  ASSERT_TRUE(go.say(2));
  ::usleep(100000);  // both queued and asleep by now, on any but a slow machine
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(wait_child(reader), 0);
  EXPECT_EQ(checked_records_of(fd).size(), 3u);
  vyr_closef(fd);
}

// A search killed while it waits for a writer's hold, a writer killed
// while it waits for the lock, and a reader killed asleep in the queue for
// the read lock leave their counts in the journal.  None may cost every
// later change a searches', readers' or writers' turn or a wake-up call, nor
// every later locked read a whole wait behind writers that never come:
// after a few waits, or a while with no look from the queue, this process
// takes the counts as stale.
TEST(FairSearch, CountsLeftByKilledWaitersStopCosting) {
  TempDir dir;
  const std::string path = dir.file("keys.dat");
  const int fd = fixed_key_file(path);
  auto header_word = [&](std::size_t offset) {
    const std::string journal = read_file(path + btree::kJournalSuffix);
    std::uint32_t word;
    std::memcpy(&word, journal.data() + offset, sizeof word);
    return word;
  };
  // A waiter whose descriptor is bound, then a holder of the write lock
  // (its counter odd, so searches wait), then the waiter waits; both
  // killed.
  auto leave_a_killed_waiter = [&](const std::function<void(int)>& wait, std::size_t count_at) {
    const std::uint32_t count_before = header_word(count_at);
    Signal bound, held, go;
    const int waiter = start_bound_waiter(path, true, bound, go, [&](int wfd) {
      wait(wfd);
      return 0;
    });
    ASSERT_TRUE(bound.hear());
    const int holder = start_holder(path, held, [](int hfd) {
      KeyRecord r = fixed(1, 1);
      return xol_btree_update_lock(hfd, &r, &r);
    });
    ASSERT_TRUE(held.hear());
    ASSERT_TRUE(go.say());
    // Killed once it is counted as waiting (for at most 20 s of a slow
    // machine).
    for (int i = 0; i < 20000 && header_word(count_at) == count_before; ++i) ::usleep(1000);
    ::kill(waiter, SIGKILL);
    ::kill(holder, SIGKILL);
    EXPECT_EQ(wait_child(waiter), 128 + SIGKILL);
    EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  };
  // How many of `event` 40 updates by this process (a lone writer) make.
  auto made_by_updates = [&](btree::QueueEvent event) {
    const std::int64_t before = btree::queue_event_count(event);
    for (int v = 0; v < 40; ++v) {
      KeyRecord r = fixed(v % kPoints, v);
      EXPECT_EQ(xol_btree_update(fd, &r, &r), 0);
    }
    return btree::queue_event_count(event) - before;
  };
  {
    SCOPED_TRACE("a search killed while waiting");
    leave_a_killed_waiter(
        [](int wfd) {
          KeyRecord got;
          const Timestamp at{150, 0};
          xol_btree_search(wfd, 1, &at, &got);
        },
        offsetof(btree::JournalHeader, search_waiters));
    ASSERT_EQ(header_word(offsetof(btree::JournalHeader, search_waiters)), 1u);
    made_by_updates(btree::QueueEvent::kSearchTurn);  // the waits that take the count as stale
    EXPECT_EQ(made_by_updates(btree::QueueEvent::kSearchTurn), 0);
  }
  {
    SCOPED_TRACE("a writer killed while waiting for the lock");
    leave_a_killed_waiter([](int wfd) { vyr_lockf_write(wfd); },
                          offsetof(btree::JournalHeader, writers_waiting));
    ASSERT_EQ(header_word(offsetof(btree::JournalHeader, writers_waiting)), 1u);
    const std::int64_t before = btree::queue_event_count(btree::QueueEvent::kQueuedWholeBound);
    for (int i = 0; i < 20; ++i) {
      KeyRecord got;
      const Timestamp at{150, 0};
      ASSERT_EQ(vyr_lockf_read(fd), 0);
      ASSERT_EQ(xol_btree_search_lock(fd, i % kPoints, &at, &got), SEARCH_FOUND);
      ASSERT_EQ(vyr_unlockf(fd), 0);
    }
    EXPECT_LE(btree::queue_event_count(btree::QueueEvent::kQueuedWholeBound) - before, 3);
    // Nor does a lone writer leave it a writers' turn at each hold, once
    // the queue has shown no look for a while (and the readers' note of
    // the count has run out).
    ::usleep(150000);
    EXPECT_EQ(made_by_updates(btree::QueueEvent::kWritersTurn), 0);
  }
  {
    SCOPED_TRACE("a reader killed while asleep in the queue for the read lock");
    leave_a_killed_waiter([](int wfd) { vyr_lockf_read(wfd); },
                          offsetof(btree::JournalHeader, lock_sleepers));
    ASSERT_EQ(header_word(offsetof(btree::JournalHeader, lock_waiters)), 1u);
    ASSERT_GE(header_word(offsetof(btree::JournalHeader, lock_sleepers)), 1u);
    KeyRecord r = fixed(0, 0);
    ASSERT_EQ(xol_btree_update(fd, &r, &r), 0);
    ::usleep(50000);  // longer than a live queued reader goes without a look
    EXPECT_EQ(made_by_updates(btree::QueueEvent::kReaderTurn), 0);
    EXPECT_EQ(made_by_updates(btree::QueueEvent::kWake), 0);
  }
  EXPECT_EQ(checked_records_of(fd).size(), static_cast<std::size_t>(kPoints));
  vyr_closef(fd);
}

}  // namespace
}  // namespace xol::test
