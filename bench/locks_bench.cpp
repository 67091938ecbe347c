// The historian locks against the bare mutex they are built on: an
// uncontended lock+unlock pair, and a hand-off between two processes.  The
// peer in both cases is a process-shared, robust, recursive pthread_mutex_t
// used directly, measured in the same run; each runs 7 times and reports the
// median and spread, so one noisy run cannot decide.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "xolsys.h"

namespace {

// Shared between the benchmark and its forked partner.
struct SharedState {
  pthread_mutex_t mutex;
  std::atomic<int> stop;
  long turn;  // even: the benchmark's move, odd: the partner's
};

SharedState* make_shared_state() {
  void* memory = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::abort();
  auto* state = new (memory) SharedState{};
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&state->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return state;
}

void free_shared_state(SharedState* state) {
  pthread_mutex_destroy(&state->mutex);
  ::munmap(state, sizeof(SharedState));
}

// Each benchmark runs in an instance of its own.
void use_fresh_instance() {
  static int counter = 0;
  std::string name = "bench" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  ::setenv("XOL_INSTANCE", name.c_str(), 1);
}

int bare_lock(SharedState* state) {
  int rc = pthread_mutex_lock(&state->mutex);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&state->mutex);
  return rc;
}

void BM_UncontendedBareMutex(benchmark::State& run) {
  SharedState* state = make_shared_state();
  for (auto _ : run) {
    bare_lock(state);
    pthread_mutex_unlock(&state->mutex);
  }
  free_shared_state(state);
}
BENCHMARK(BM_UncontendedBareMutex)->Repetitions(7)->DisplayAggregatesOnly(true);

void BM_UncontendedMapTableLock(benchmark::State& run) {
  use_fresh_instance();
  if (xol_create_map_table_mutex() != 0) {
    run.SkipWithError("map-table mutex not created");
    return;
  }
  for (auto _ : run) {
    xol_lock_map_table();
    xol_unlock_map_table();
  }
  xol_close_map_table_mutex();
}
BENCHMARK(BM_UncontendedMapTableLock)->Repetitions(7)->DisplayAggregatesOnly(true);

// One move of a side: wait for its turn under the lock, then pass the turn.
template <typename Lock, typename Unlock>
bool take_turn(SharedState* state, long parity, Lock lock, Unlock unlock) {
  for (;;) {
    lock();
    if (state->stop.load(std::memory_order_relaxed)) {
      unlock();
      return false;
    }
    bool mine = (state->turn & 1) == parity;
    if (mine) ++state->turn;
    unlock();
    if (mine) return true;
  }
}

// Runs the hand-off: the partner process takes the odd moves, the benchmark
// loop the even ones; one iteration is one round trip.
template <typename Setup, typename Lock, typename Unlock>
void ping_pong(benchmark::State& run, SharedState* state, Setup partner_setup, Lock lock,
               Unlock unlock) {
  pid_t partner = ::fork();
  if (partner == 0) {
    partner_setup();
    while (take_turn(state, 1, lock, unlock)) {
    }
    ::_exit(0);
  }
  for (auto _ : run) take_turn(state, 0, lock, unlock);
  state->stop.store(1);
  int status = 0;
  ::waitpid(partner, &status, 0);
}

void BM_HandOffBareMutex(benchmark::State& run) {
  SharedState* state = make_shared_state();
  ping_pong(
      run, state, [] {}, [state] { bare_lock(state); },
      [state] { pthread_mutex_unlock(&state->mutex); });
  free_shared_state(state);
}
BENCHMARK(BM_HandOffBareMutex)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

void BM_HandOffArchivesLock(benchmark::State& run) {
  use_fresh_instance();
  SharedState* state = make_shared_state();
  if (xol_create_repositories_mutex(0, 1) != 0) {
    run.SkipWithError("repository mutexes not created");
    return;
  }
  // The partner attaches as a utility does: its own table, opened lazily.
  auto attach = [] {
    xol_close_repositories_mutex(1);
    xol_create_repositories_mutex(1, 1);
  };
  ping_pong(
      run, state, attach, [] { xolsys_lock_archives2(0, 1000); },
      [] { xolsys_unlock_archives(0); });
  xol_close_repositories_mutex(1);
  free_shared_state(state);
}
BENCHMARK(BM_HandOffArchivesLock)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
