// Playing the history server in tests: a forked child creates the shared
// configuration segment, fills the image header and repository blocks,
// creates the historian mutexes and, when asked, the lock-metrics segment,
// and keeps them alive until the test lets it go.  The test process itself
// stays unattached, so every child it forks later starts clean.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "xolsys.h"

namespace xol::test {

struct RepositorySpec {
  std::string name;
  std::int32_t arcs = 1;
  std::int32_t points = 4;
  std::int32_t cache = 8;
  std::int32_t queue = 64;
};

struct HistorianSpec {
  std::vector<RepositorySpec> repositories{{"KHORUS"}};
  std::int32_t default_rep = 0;
  std::int32_t map_slots = 2;
  std::int32_t map_data_size = 64;
  bool map_table_mutex = true;
  bool event_queue_mutex = true;
  // Lock metrics: created by the server when metrics_processes >= 0.
  std::int32_t metrics_processes = -1;
  std::int32_t metrics_repositories = 0;
  bool collect = false;
};

inline std::uint32_t image_bytes(const HistorianSpec& historian) {
  std::uint64_t size = 96 + 12ull * historian.map_slots + historian.map_data_size;
  for (const RepositorySpec& r : historian.repositories) {
    size += 17104 + 288ull * r.arcs + (88ull + r.cache) * r.points + r.queue;
  }
  return static_cast<std::uint32_t>(size);
}

inline LockMetricsHeader metrics_record(std::int32_t processes, std::int32_t repositories) {
  LockMetricsHeader record;
  std::memset(&record, 0, sizeof record);
  std::snprintf(record.name, sizeof record.name, "test metrics");
  record.version = 3;
  record.last_update = 20261222;
  record.process_count = processes;
  record.repository_count = repositories;
  const BucketBound bounds[4] = {{0, 10}, {11, 100}, {101, 1000}, {1001, 10000}};
  std::memcpy(record.buckets, bounds, sizeof bounds);
  for (std::size_t i = 0; i < sizeof record.configuration; ++i) {
    record.configuration[i] = static_cast<std::uint8_t>(i * 7);
  }
  return record;
}

// The server's part, run in the calling process: 0 or the first failure.
inline StatusCode create_historian(const HistorianSpec& historian) {
  void* view = nullptr;
  const std::uint32_t size = image_bytes(historian);
  StatusCode status = xol_create_shared_mem(1, size, &view);
  if (status != 0) return status;
  auto* bytes = static_cast<std::uint8_t*>(view);
  auto* image = static_cast<SharedConfigImage*>(view);
  image->header.number_reps = static_cast<std::int32_t>(historian.repositories.size());
  image->header.default_rep = historian.default_rep;
  image->header.image_size = size;
  image->header.map_slots = historian.map_slots;
  image->header.map_data_size = historian.map_data_size;
  std::uint64_t offset = 96 + 12ull * historian.map_slots + historian.map_data_size;
  for (const RepositorySpec& r : historian.repositories) {
    RepositoryRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.name, r.name.data(), std::min(r.name.size(), sizeof record.name));
    record.number_arcs = r.arcs;
    record.number_points = r.points;
    record.cache_size = r.cache;
    record.queue_size = r.queue;
    std::memcpy(bytes + offset, &record, sizeof record);
    offset += 17104 + 288ull * r.arcs + (88ull + r.cache) * r.points + r.queue;
  }
  if (historian.map_table_mutex && (status = xol_create_map_table_mutex()) != 0) return status;
  if (historian.event_queue_mutex && (status = xol_create_event_queue_mutex()) != 0) return status;
  if (!historian.repositories.empty()) {
    status =
        xol_create_repositories_mutex(0, static_cast<std::int32_t>(historian.repositories.size()));
    if (status != 0) return status;
  }
  if (historian.metrics_processes >= 0) {
    LockMetricsHeader record =
        metrics_record(historian.metrics_processes, historian.metrics_repositories);
    status = CreateXOLLockMetricsSharedMemory(&record);
    if (status != 0 && status != -5045) return status;
    if (historian.collect && (status = EnableDisableXOLLockMetricsData(1)) != 0) return status;
  }
  return 0;
}

// A one-way signal between processes over a pipe.  After a fork each side
// closes the end it does not use; wait() returns the posted value, or -1
// once every writer has gone (closed its end, exited or died).
class Gate {
 public:
  Gate() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Gate() {
    close_read();
    close_write();
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void post(std::int32_t value = 0) {
    if (::write(fds_[1], &value, sizeof value) != sizeof value) return;
  }
  std::int32_t wait() {
    std::int32_t value = -1;
    if (::read(fds_[0], &value, sizeof value) != sizeof value) return -1;
    return value;
  }
  void close_read() { close_end(0); }
  // Also lets every waiter go at once.
  void close_write() { close_end(1); }

 private:
  void close_end(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }
  int fds_[2];
};

// The history server as a child process, alive for the object's lifetime.
class FakeHistorian {
 public:
  explicit FakeHistorian(const HistorianSpec& historian) {
    pid_ = start_child([&] {
      ready_.close_read();
      release_.close_write();
      const StatusCode status = create_historian(historian);
      ready_.post(status);
      XOL_CHILD_CHECK_EQ(status, 0);
      release_.wait();
      return 0;
    });
    ready_.close_write();
    release_.close_read();
    status_ = ready_.wait();
  }
  ~FakeHistorian() { stop(); }
  FakeHistorian(const FakeHistorian&) = delete;
  FakeHistorian& operator=(const FakeHistorian&) = delete;

  // 0 once the server has set everything up.
  StatusCode status() const { return status_; }
  int pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    release_.close_write();
    wait_child(pid_);
    pid_ = -1;
  }

 private:
  Gate ready_, release_;
  int pid_ = -1;
  StatusCode status_ = -1;
};

// Runs body in a child with its standard output going to `output`; returns
// how the child ended.
inline ChildExit run_captured(const std::function<int()>& body, std::string* output) {
  TempDir dir;
  const std::string path = dir.file("stdout");
  ChildExit status = run_in_child([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    XOL_CHILD_CHECK(fd >= 0);
    XOL_CHILD_CHECK(::dup2(fd, 1) >= 0);
    ::close(fd);
    return body();
  });
  *output = read_file(path);
  return status;
}

// In a forked child, gtest failures show in its output; this turns them into
// the child's exit status for the parent to check.
inline int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

}  // namespace xol::test
