// The key-file B-tree against SQLite 3 and against the floor of the system
// calls a key-file operation cannot avoid, in one run.
//
// Records: XOL_BTREE_BENCH_RECORDS (default 1 000 000) over one point per 100
// records, 100 consecutive one-minute records each, inserted in random order.
// Phases run in order on the same files: insert, time search, last search,
// update, delete.  Each key-file operation goes through the plain locking
// form; each SQLite operation is one prepared autocommit statement.  Both
// files live in one temporary folder, in the page cache.
//
// The floor of an operation: one lock and one unlock of the whole file, the
// 4-byte root read and one 5096-byte read per tree level, plus one 5096-byte
// write for a change, all as bare fcntl/pread/pwrite on the key file itself
// (through a descriptor of its own; the write puts back the leaf it read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree/checker.h"
#include "btree/node_io.h"
#include "platform/file_io.h"
#include "vyr.h"
#include "xolsys.h"

namespace {

struct Setup {
  std::string dir;
  int fd = -1;
  sqlite3* db = nullptr;
  std::vector<KeyRecord> records;  // in insertion (random) order
  std::vector<int> order;          // a second random order for the later phases
  int levels = 0;
  std::vector<std::vector<std::int64_t>> level_offsets;  // nodes of each tree level
  std::string floor_path;
  std::int64_t key_file_bytes = 0, database_bytes = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

long record_count() {
  const char* text = std::getenv("XOL_BTREE_BENCH_RECORDS");
  long n = text ? std::atol(text) : 1000000;
  return std::max(100L, n / 100 * 100);
}

KeyRecord record(int point, int slot) {
  KeyRecord r{};
  r.id = point;
  r.start = {1700000000 + slot * 60, 0};
  r.end = {1700000000 + slot * 60 + 59, 999999};
  r.aux1 = point;
  r.aux2 = slot;
  r.aux3 = 0;
  r.aux4 = 0;
  return r;
}

void must(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(setup().db));
    std::abort();
  }
}

sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v3(setup().db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), sql);
  return st;
}

void prepare_files() {
  Setup& s = setup();
  std::string pattern = (std::filesystem::temp_directory_path() / "xolbtreebench.XXXXXX").string();
  s.dir = ::mkdtemp(pattern.data());
  std::string key_path = s.dir + "/keys.dat";
  s.fd = vyr_openf(key_path.c_str(), VYR_O_RDWR | VYR_O_CREAT | VYR_O_TRUNC, 0666);
  NodeRef root = 4;
  KeyNode leaf{};
  leaf.self_ref = root;
  leaf.is_leaf = 1;
  vyr_lseek64(s.fd, 0, 0, 0);
  vyr_writef(s.fd, &root, 4);
  vyr_writef(s.fd, &leaf, sizeof leaf);

  must(sqlite3_open((s.dir + "/keys.sqlite").c_str(), &s.db), "open");
  must(sqlite3_exec(s.db,
                    "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;"
                    "CREATE TABLE keys(id INTEGER, start_s INTEGER, start_us INTEGER,"
                    " end_s INTEGER, end_us INTEGER, aux1 INTEGER, aux2 INTEGER,"
                    " aux3 INTEGER, aux4 INTEGER, PRIMARY KEY (id, start_s, start_us))"
                    " WITHOUT ROWID;",
                    nullptr, nullptr, nullptr),
       "schema");

  const long n = record_count();
  std::mt19937_64 rng(42);
  for (long i = 0; i < n; ++i) s.records.push_back(record(static_cast<int>(i / 100), i % 100));
  std::shuffle(s.records.begin(), s.records.end(), rng);
  for (long i = 0; i < n; ++i) s.order.push_back(static_cast<int>(i));
  std::shuffle(s.order.begin(), s.order.end(), rng);
}

void bind_key(sqlite3_stmt* st, const KeyRecord& r, int first) {
  sqlite3_bind_int(st, first, r.id);
  sqlite3_bind_int(st, first + 1, r.start.seconds);
  sqlite3_bind_int(st, first + 2, r.start.microseconds);
}

void step_reset(sqlite3_stmt* st, const char* what) {
  int rc = sqlite3_step(st);
  must(rc, what);
  sqlite3_reset(st);
}

// One phase over all records: the loop body gets the record number.
template <typename Op>
void run_phase(benchmark::State& state, Op op) {
  const long n = static_cast<long>(setup().records.size());
  for (auto _ : state) {
    for (long i = 0; i < n; ++i) op(i);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// With XOL_BTREE_BENCH_COUNT set, every read and write of the library is
// counted (a pass-through hook, which costs a little time), and each phase
// reports node reads and writes per operation.
std::atomic<long> reads_seen{0}, writes_seen{0};
long count_read(int, std::size_t count, std::int64_t) {
  return ++reads_seen, static_cast<long>(count);
}
long count_write(int, std::size_t count, std::int64_t) {
  return ++writes_seen, static_cast<long>(count);
}
bool counting() { return std::getenv("XOL_BTREE_BENCH_COUNT") != nullptr; }

// Reads (root word included) and writes per operation, by phase name.
std::map<std::string, std::pair<double, double>> io_per_op;

void report_io(benchmark::State& state, const char* name) {
  if (!counting()) return;
  const double n = static_cast<double>(setup().records.size());
  const double reads = static_cast<double>(reads_seen.exchange(0)) / n;
  const double writes = static_cast<double>(writes_seen.exchange(0)) / n;
  state.counters["reads/op"] = reads;
  state.counters["writes/op"] = writes;
  io_per_op[name] = {reads, writes};
}

// ---- key file --------------------------------------------------------------

void KeyFile_Insert(benchmark::State& state) {
  Setup& s = setup();
  reads_seen = 0;
  writes_seen = 0;
  run_phase(state, [&](long i) {
    if (xol_btree_insert(s.fd, &s.records[i]) != 0) std::abort();
  });
  report_io(state, "keyfile/insert");
}

// A time 30 s into the record: covered.
Timestamp probe_time(const KeyRecord& r) { return {r.start.seconds + 30, 0}; }

void KeyFile_Search(benchmark::State& state) {
  Setup& s = setup();
  reads_seen = 0;
  writes_seen = 0;
  run_phase(state, [&](long i) {
    const KeyRecord& r = s.records[s.order[i]];
    Timestamp t = probe_time(r);
    KeyRecord got;
    if (xol_btree_search(s.fd, r.id, &t, &got) != SEARCH_FOUND) std::abort();
    benchmark::DoNotOptimize(got);
  });
  report_io(state, "keyfile/search");
}

void KeyFile_LastSearch(benchmark::State& state) {
  Setup& s = setup();
  reads_seen = 0;
  writes_seen = 0;
  run_phase(state, [&](long i) {
    KeyRecord got;
    if (xol_btree_last_search(s.fd, s.records[s.order[i]].id, &got) != SEARCH_FOUND) std::abort();
    benchmark::DoNotOptimize(got);
  });
  report_io(state, "keyfile/last_search");
}

void KeyFile_Update(benchmark::State& state) {
  Setup& s = setup();
  reads_seen = 0;
  writes_seen = 0;
  run_phase(state, [&](long i) {
    const KeyRecord& r = s.records[s.order[i]];
    KeyRecord v = r;
    v.aux3 = 1;
    v.aux4 = static_cast<int>(i);
    if (xol_btree_update(s.fd, &r, &v) != 0) std::abort();
  });
  report_io(state, "keyfile/update");
}

void KeyFile_Delete(benchmark::State& state) {
  Setup& s = setup();
  reads_seen = 0;
  writes_seen = 0;
  run_phase(state, [&](long i) {
    if (xol_btree_delete(s.fd, &s.records[s.order[i]]) != 0) std::abort();
  });
  report_io(state, "keyfile/delete");
}

// ---- SQLite ------------------------------------------------------------------

void Sqlite_Insert(benchmark::State& state) {
  Setup& s = setup();
  sqlite3_stmt* st = prepare("INSERT INTO keys VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  run_phase(state, [&](long i) {
    const KeyRecord& r = s.records[i];
    bind_key(st, r, 1);
    sqlite3_bind_int(st, 4, r.end.seconds);
    sqlite3_bind_int(st, 5, r.end.microseconds);
    sqlite3_bind_int(st, 6, r.aux1);
    sqlite3_bind_int(st, 7, r.aux2);
    sqlite3_bind_int(st, 8, r.aux3);
    sqlite3_bind_int(st, 9, r.aux4);
    step_reset(st, "insert");
  });
  sqlite3_finalize(st);
}

// The record of the point with the latest start at or before the time: the
// covering record in this workload, as the key file's time search finds it.
void Sqlite_Search(benchmark::State& state) {
  Setup& s = setup();
  sqlite3_stmt* st = prepare(
      "SELECT * FROM keys WHERE id = ?1 AND (start_s, start_us) <= (?2, ?3)"
      " ORDER BY start_s DESC, start_us DESC LIMIT 1");
  run_phase(state, [&](long i) {
    const KeyRecord& r = s.records[s.order[i]];
    Timestamp t = probe_time(r);
    sqlite3_bind_int(st, 1, r.id);
    sqlite3_bind_int(st, 2, t.seconds);
    sqlite3_bind_int(st, 3, t.microseconds);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
}

void Sqlite_LastSearch(benchmark::State& state) {
  Setup& s = setup();
  sqlite3_stmt* st =
      prepare("SELECT * FROM keys WHERE id = ?1 ORDER BY start_s DESC, start_us DESC LIMIT 1");
  run_phase(state, [&](long i) {
    sqlite3_bind_int(st, 1, s.records[s.order[i]].id);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
}

void Sqlite_Update(benchmark::State& state) {
  Setup& s = setup();
  sqlite3_stmt* st = prepare(
      "UPDATE keys SET start_s = ?2, start_us = ?3, end_s = ?4, end_us = ?5, aux3 = ?6,"
      " aux4 = ?7 WHERE id = ?1 AND start_s = ?2 AND start_us = ?3");
  run_phase(state, [&](long i) {
    const KeyRecord& r = s.records[s.order[i]];
    bind_key(st, r, 1);
    sqlite3_bind_int(st, 4, r.end.seconds);
    sqlite3_bind_int(st, 5, r.end.microseconds);
    sqlite3_bind_int(st, 6, 1);
    sqlite3_bind_int(st, 7, static_cast<int>(i));
    step_reset(st, "update");
    if (sqlite3_changes(s.db) != 1) std::abort();
  });
  sqlite3_finalize(st);
}

void Sqlite_Delete(benchmark::State& state) {
  Setup& s = setup();
  sqlite3_stmt* st = prepare("DELETE FROM keys WHERE id = ?1 AND start_s = ?2 AND start_us = ?3");
  run_phase(state, [&](long i) {
    bind_key(st, s.records[s.order[i]], 1);
    step_reset(st, "delete");
    if (sqlite3_changes(s.db) != 1) std::abort();
  });
  sqlite3_finalize(st);
}

// ---- floor -------------------------------------------------------------------

std::int64_t file_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Called once the tree is full: its depth, where its nodes lie, the sizes,
// and a copy of the key file for the bare system calls.
void Measure_Files(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::vector<KeyRecord> none;
    xol::btree::KeyFileReport report = xol::btree::check_key_file(s.fd);
    if (!report.ok) std::abort();
    s.levels = report.levels;
    s.key_file_bytes = file_bytes(s.dir + "/keys.dat");
    s.database_bytes = file_bytes(s.dir + "/keys.sqlite");
    s.floor_path = s.dir + "/keys.dat";
    // The floor reads one node of each level, as a search does: the root,
    // then nodes drawn from the whole of each lower level.
    NodeRef root;
    vyr_lseek64(s.fd, 0, 0, 0);
    vyr_readf(s.fd, &root, 4);
    std::vector<NodeRef> level = {root};
    s.level_offsets.clear();
    while (!level.empty()) {
      std::vector<NodeRef> below;
      s.level_offsets.emplace_back();
      for (NodeRef ref : level) {
        s.level_offsets.back().push_back(xol::btree::node_offset(ref));
        KeyNode node;
        vyr_lseek64(s.fd, static_cast<std::uint32_t>(xol::btree::node_offset(ref)),
                    static_cast<std::int32_t>(xol::btree::node_offset(ref) >> 32), 0);
        vyr_readf(s.fd, &node, sizeof node);
        if (!node.is_leaf)
          below.insert(below.end(), node.children, node.children + node.key_count + 1);
      }
      level.swap(below);
    }
  }
  state.counters["levels"] = s.levels;
  state.counters["records"] = static_cast<double>(s.records.size());
}

int lock_whole(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
}

void floor_ops(benchmark::State& state, bool change, int levels) {
  Setup& s = setup();
  int fd = ::open(s.floor_path.c_str(), O_RDWR);
  alignas(64) static unsigned char node[XOL_BTREE_NODE_SIZE];
  std::int32_t root;
  std::int64_t leaf = 0;
  run_phase(state, [&](long i) {
    // The same look-up of the operation's record as the measured phases do.
    benchmark::DoNotOptimize(s.records[s.order[i]]);
    lock_whole(fd, change ? F_WRLCK : F_RDLCK);
    if (::pread(fd, &root, 4, 0) != 4) std::abort();
    for (int level = 0; level < levels; ++level) {
      const std::vector<std::int64_t>& nodes = s.level_offsets[level];
      std::uint64_t pick = (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL) >> 20;
      std::int64_t at = nodes[(pick + static_cast<std::uint64_t>(level) * 7919) % nodes.size()];
      leaf = at;
      if (::pread(fd, node, sizeof node, at) != static_cast<ssize_t>(sizeof node)) std::abort();
    }
    // The leaf just read goes back unchanged: a real node write that leaves
    // the key file as it was.
    if (change && ::pwrite(fd, node, sizeof node, leaf) != static_cast<ssize_t>(sizeof node))
      std::abort();
    lock_whole(fd, F_UNLCK);
  });
  ::close(fd);
}

void Floor_Search(benchmark::State& state) { floor_ops(state, false, setup().levels); }
void Floor_Change(benchmark::State& state) { floor_ops(state, true, setup().levels); }
// Lock, root word, unlock: with the two above it prices one node read and
// one node write, for the floors of operations on a growing or shrinking tree.
void Floor_Lock(benchmark::State& state) { floor_ops(state, false, 0); }

// ---- run ---------------------------------------------------------------------

void phase(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Keeps the per-operation times for the closing summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const double n = static_cast<double>(setup().records.size());
      if (n > 0) ns_per_op_[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e6 / n;
    }
  }
  double get(const std::string& name) const {
    auto it = ns_per_op_.find(name);
    return it == ns_per_op_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_per_op_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  prepare_files();
  if (counting()) {
    xol::platform::set_read_fault_hook(count_read);
    xol::platform::set_write_fault_hook(count_write);
  }
  phase("keyfile/insert", KeyFile_Insert);
  phase("sqlite/insert", Sqlite_Insert);
  phase("files", Measure_Files);
  phase("floor/search", Floor_Search);
  phase("floor/change", Floor_Change);
  phase("floor/lock", Floor_Lock);
  phase("keyfile/search", KeyFile_Search);
  phase("sqlite/search", Sqlite_Search);
  phase("keyfile/last_search", KeyFile_LastSearch);
  phase("sqlite/last_search", Sqlite_LastSearch);
  phase("keyfile/update", KeyFile_Update);
  phase("sqlite/update", Sqlite_Update);
  phase("keyfile/delete", KeyFile_Delete);
  phase("sqlite/delete", Sqlite_Delete);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  Setup& s = setup();
  std::printf("\n%zu records, %d levels; ns per operation and ratios\n", s.records.size(),
              s.levels);
  std::printf("%-12s %10s %10s %10s %12s %12s\n", "operation", "key file", "sqlite", "floor",
              "vs sqlite", "vs floor");
  const char* ops[] = {"insert", "search", "last_search", "update", "delete"};
  for (const char* op : ops) {
    const std::string o = op;
    double k = summary.get("keyfile/" + o), q = summary.get("sqlite/" + o);
    bool change = o == "insert" || o == "update" || o == "delete";
    double f = summary.get(change ? "floor/change" : "floor/search");
    std::printf("%-12s %10.0f %10.0f %10.0f %11.2fx %11.2fx\n", op, k, q, f, k > 0 ? q / k : 0,
                f > 0 ? k / f : 0);
  }
  if (counting()) {
    // Floors from the counted reads and writes of each phase.
    const double lock = summary.get("floor/lock");
    const double read = (summary.get("floor/search") - lock) / std::max(1, s.levels);
    const double write = summary.get("floor/change") - summary.get("floor/search");
    std::printf("\nfloor from counted calls: lock %.0f ns, node read %.0f ns, node write %.0f ns\n",
                lock, read, write);
    std::printf("%-12s %10s %10s %10s %12s\n", "operation", "reads", "writes", "floor", "vs floor");
    for (const char* op : ops) {
      auto io = io_per_op["keyfile/" + std::string(op)];
      double f = lock + (io.first - 1) * read + io.second * write;
      double k = summary.get("keyfile/" + std::string(op));
      std::printf("%-12s %10.2f %10.2f %10.0f %11.2fx\n", op, io.first, io.second, f, k / f);
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("key file %.1f MB, database %.1f MB (%.2fx); peak memory %.1f MB\n",
              s.key_file_bytes / 1e6, s.database_bytes / 1e6,
              s.database_bytes > 0 ? static_cast<double>(s.key_file_bytes) / s.database_bytes : 0,
              usage.ru_maxrss / 1024.0);
  sqlite3_close(s.db);
  vyr_closef(s.fd);
  std::filesystem::remove_all(s.dir);
  benchmark::Shutdown();
  return 0;
}
