// Cost of the lock timing: an uncontended archives lock+unlock pair without
// a lock-metrics segment, with the segment and collection off, and with
// collection on, next to a bare robust recursive process-shared pthread
// mutex pair, one monotonic-clock read and one read of the library's
// counter, all in one run.
//
// Goals: collection off within 1.3 x the bare pair; collection on within the
// bare pair plus three clock reads.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "xolsys.h"

namespace {

bool set_up_locks() {
  static const bool ready = [] {
    return xol_create_event_queue_mutex() == 0 && xol_create_repositories_mutex(0, 1) == 0;
  }();
  return ready;
}

bool set_up_metrics(int mode) {
  static const bool created = [] {
    LockMetricsHeader record;
    std::memset(&record, 0, sizeof record);
    record.process_count = 4;
    record.repository_count = 1;
    const BucketBound bounds[4] = {{0, 10}, {11, 100}, {101, 1000}, {1001, 10000}};
    std::memcpy(record.buckets, bounds, sizeof bounds);
    return CreateXOLLockMetricsSharedMemory(&record) == 0;
  }();
  return created && EnableDisableXOLLockMetricsData(mode) == 0;
}

void archives_pair(benchmark::State& state) {
  for (auto _ : state) {
    xolsys_lock_archives2(0, 1036);
    xolsys_unlock_archives(0);
  }
}

void BM_BareRobustRecursiveMutex(benchmark::State& state) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attributes);
  for (auto _ : state) {
    if (pthread_mutex_lock(&mutex) == EOWNERDEAD) pthread_mutex_consistent(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
  pthread_mutexattr_destroy(&attributes);
}

void BM_MonotonicClockRead(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}

// The library's counter: the same clock behind the test hook.
void BM_CounterRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(xol::platform::counter_now());
}

void BM_ArchivesNoMetricsSegment(benchmark::State& state) {
  if (!set_up_locks()) return state.SkipWithError("historian locks");
  archives_pair(state);
}

void BM_ArchivesCollectionOff(benchmark::State& state) {
  if (!set_up_locks() || !set_up_metrics(0)) return state.SkipWithError("lock metrics");
  archives_pair(state);
}

void BM_ArchivesCollectionOn(benchmark::State& state) {
  if (!set_up_locks() || !set_up_metrics(1)) return state.SkipWithError("lock metrics");
  archives_pair(state);
}

// Registration order is run order: the segment exists only from the
// collection-off case on.
BENCHMARK(BM_BareRobustRecursiveMutex);
BENCHMARK(BM_MonotonicClockRead);
BENCHMARK(BM_CounterRead);
BENCHMARK(BM_ArchivesNoMetricsSegment);
BENCHMARK(BM_ArchivesCollectionOff);
BENCHMARK(BM_ArchivesCollectionOn);

}  // namespace

int main(int argc, char** argv) {
  // Named objects of their own, apart from any historian on this host.
  const std::string instance = "bench" + std::to_string(::getpid());
  ::setenv("XOL_INSTANCE", instance.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Close what the cases made, so that the instance leaves nothing behind.
  CloseXOLLockMetricsSharedMemory();
  xol_close_repositories_mutex(1);
  xol_close_event_queue_mutex();
  return 0;
}
