// The key-file B-tree against its peers, side by side in one run: SQLite
// with journal_mode=OFF, SQLite in WAL mode with synchronous=OFF (which
// survives the death of a process, as key files do), and LMDB with MDB_NOSYNC
// and one transaction per operation.
//
// For each size (XOL_BTREE_BENCH_SIZES, default 10000,100000,1000000) every
// engine gets the same records: one point per 100 records, 100 consecutive
// one-minute records each.  The phases, in order: insert in random order (the
// load), time search in random and in key order, last search, update, four
// processes searching one file at once, a time search by a fresh process (to
// set against the search by the process that grew the file), inserts of new
// records alone and beside three processes searching the file, and delete.  Every phase runs in
// XOL_BTREE_BENCH_ROUNDS rounds (default 5); a round runs one slice of the
// phase on each engine in turn, so the engines see the same machine.  Each
// key-file operation is the plain locking form; each SQLite operation one
// prepared autocommit statement; each LMDB operation one transaction.
//
// The summary gives each engine's median time per operation with the spread
// of the rounds (lowest and highest), the peers' ratios to the key file, and
// every goal with its verdict.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vyr.h"
#include "xolsys.h"

namespace {

KeyRecord record(int point, int slot) {
  KeyRecord r{};
  r.id = point;
  r.start = {1700000000 + slot * 60, 0};
  r.end = {1700000000 + slot * 60 + 59, 999999};
  r.aux1 = point;
  r.aux2 = slot;
  return r;
}

// A time 30 s into the record: covered.
Timestamp probe_time(const KeyRecord& r) { return {r.start.seconds + 30, 0}; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "btree_bench: %s\n", what.c_str());
  std::exit(1);
}

// One store of key records.  Searches answer the covering record (or the
// point's latest one starting before the time), as the key file does.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void insert(const KeyRecord& r) = 0;
  virtual bool search(const KeyRecord& r) = 0;  // at probe_time(r); true when found
  virtual bool last(std::int32_t id) = 0;
  virtual void update(const KeyRecord& r, int tag) = 0;
  virtual void remove(const KeyRecord& r) = 0;
  // A second handle on the same files, for another process.
  virtual std::unique_ptr<Engine> another() = 0;
};

// ---- key file ------------------------------------------------------------

class KeyFileEngine : public Engine {
 public:
  explicit KeyFileEngine(const std::string& path, bool create) : path_(path) {
    fd_ = vyr_openf(path.c_str(), VYR_O_RDWR | (create ? VYR_O_CREAT | VYR_O_TRUNC : 0), 0666);
    if (fd_ < 0) die("cannot open " + path);
    if (!create) return;
    NodeRef root = 4;
    KeyNode leaf{};
    leaf.self_ref = root;
    leaf.is_leaf = 1;
    vyr_lseek64(fd_, 0, 0, 0);
    vyr_writef(fd_, &root, 4);
    vyr_writef(fd_, &leaf, sizeof leaf);
  }
  ~KeyFileEngine() override { vyr_closef(fd_); }
  void insert(const KeyRecord& r) override {
    if (xol_btree_insert(fd_, &r) != 0) die("key file insert");
  }
  bool search(const KeyRecord& r) override {
    Timestamp t = probe_time(r);
    KeyRecord got;
    bool found = xol_btree_search(fd_, r.id, &t, &got) == SEARCH_FOUND;
    benchmark::DoNotOptimize(got);
    return found;
  }
  bool last(std::int32_t id) override {
    KeyRecord got;
    bool found = xol_btree_last_search(fd_, id, &got) == SEARCH_FOUND;
    benchmark::DoNotOptimize(got);
    return found;
  }
  void update(const KeyRecord& r, int tag) override {
    KeyRecord v = r;
    v.aux3 = 1;
    v.aux4 = tag;
    if (xol_btree_update(fd_, &r, &v) != 0) die("key file update");
  }
  void remove(const KeyRecord& r) override {
    if (xol_btree_delete(fd_, &r) != 0) die("key file delete");
  }
  std::unique_ptr<Engine> another() override {
    return std::make_unique<KeyFileEngine>(path_, false);
  }

 private:
  std::string path_;
  int fd_;
};

// ---- SQLite ----------------------------------------------------------------

class SqliteEngine : public Engine {
 public:
  SqliteEngine(const std::string& path, bool wal, bool create) : path_(path), wal_(wal) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite open " + path);
    // Processes beside a writer wait for its locks instead of failing.
    sqlite3_busy_timeout(db_, 600000);
    exec(wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
             : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    if (create) {
      exec("CREATE TABLE keys(id INTEGER, start_s INTEGER, start_us INTEGER,"
           " end_s INTEGER, end_us INTEGER, aux1 INTEGER, aux2 INTEGER,"
           " aux3 INTEGER, aux4 INTEGER, PRIMARY KEY (id, start_s, start_us)) WITHOUT ROWID;");
    }
    insert_ = prepare("INSERT INTO keys VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    search_ = prepare(
        "SELECT * FROM keys WHERE id = ?1 AND (start_s, start_us) <= (?2, ?3)"
        " ORDER BY start_s DESC, start_us DESC LIMIT 1");
    last_ = prepare("SELECT * FROM keys WHERE id = ?1 ORDER BY start_s DESC, start_us DESC LIMIT 1");
    update_ = prepare(
        "UPDATE keys SET end_s = ?4, end_us = ?5, aux3 = ?6, aux4 = ?7"
        " WHERE id = ?1 AND start_s = ?2 AND start_us = ?3");
    delete_ = prepare("DELETE FROM keys WHERE id = ?1 AND start_s = ?2 AND start_us = ?3");
  }
  ~SqliteEngine() override {
    for (sqlite3_stmt* st : {insert_, search_, last_, update_, delete_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void insert(const KeyRecord& r) override {
    bind_key(insert_, r);
    sqlite3_bind_int(insert_, 4, r.end.seconds);
    sqlite3_bind_int(insert_, 5, r.end.microseconds);
    sqlite3_bind_int(insert_, 6, r.aux1);
    sqlite3_bind_int(insert_, 7, r.aux2);
    sqlite3_bind_int(insert_, 8, r.aux3);
    sqlite3_bind_int(insert_, 9, r.aux4);
    step(insert_, SQLITE_DONE);
  }
  bool search(const KeyRecord& r) override {
    Timestamp t = probe_time(r);
    sqlite3_bind_int(search_, 1, r.id);
    sqlite3_bind_int(search_, 2, t.seconds);
    sqlite3_bind_int(search_, 3, t.microseconds);
    return row(search_);
  }
  bool last(std::int32_t id) override {
    sqlite3_bind_int(last_, 1, id);
    return row(last_);
  }
  void update(const KeyRecord& r, int tag) override {
    bind_key(update_, r);
    sqlite3_bind_int(update_, 4, r.end.seconds);
    sqlite3_bind_int(update_, 5, r.end.microseconds);
    sqlite3_bind_int(update_, 6, 1);
    sqlite3_bind_int(update_, 7, tag);
    step(update_, SQLITE_DONE);
    if (sqlite3_changes(db_) != 1) die("sqlite update found no row");
  }
  void remove(const KeyRecord& r) override {
    bind_key(delete_, r);
    step(delete_, SQLITE_DONE);
    if (sqlite3_changes(db_) != 1) die("sqlite delete found no row");
  }
  std::unique_ptr<Engine> another() override {
    return std::make_unique<SqliteEngine>(path_, wal_, false);
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      die(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      die(std::string("sqlite: ") + sqlite3_errmsg(db_));
    return st;
  }
  static void bind_key(sqlite3_stmt* st, const KeyRecord& r) {
    sqlite3_bind_int(st, 1, r.id);
    sqlite3_bind_int(st, 2, r.start.seconds);
    sqlite3_bind_int(st, 3, r.start.microseconds);
  }
  void step(sqlite3_stmt* st, int want) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != want) die(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  bool row(sqlite3_stmt* st) {
    bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
    sqlite3_reset(st);
    return found;
  }

  std::string path_;
  bool wal_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_, *search_, *last_, *update_, *delete_;
};

// ---- LMDB ------------------------------------------------------------------

// Keys of 12 bytes that sort as (id, start) do: big-endian, sign bits flipped.
struct LmdbKey {
  unsigned char bytes[12];
  LmdbKey(std::int32_t id, std::int32_t seconds, std::int32_t microseconds) {
    put(0, id);
    put(4, seconds);
    put(8, microseconds);
  }
  void put(int at, std::int32_t v) {
    std::uint32_t u = static_cast<std::uint32_t>(v) ^ 0x80000000u;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(u >> (24 - 8 * i));
  }
  std::int32_t id() const {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u = (u << 8) | bytes[i];
    return static_cast<std::int32_t>(u ^ 0x80000000u);
  }
  MDB_val val() { return MDB_val{sizeof bytes, bytes}; }
};

class LmdbEngine : public Engine {
 public:
  explicit LmdbEngine(const std::string& dir) : dir_(dir) {
    check(mdb_env_create(&env_), "env");
    check(mdb_env_set_mapsize(env_, std::size_t{4} << 30), "mapsize");
    check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644), "open");
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    check(mdb_txn_commit(txn), "commit");
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "read txn");
    mdb_txn_reset(reader_);
  }
  ~LmdbEngine() override {
    mdb_txn_abort(reader_);
    mdb_env_close(env_);
  }
  void insert(const KeyRecord& r) override { put(r); }
  bool search(const KeyRecord& r) override {
    Timestamp t = probe_time(r);
    LmdbKey probe(r.id, t.seconds, t.microseconds);
    return read([&](MDB_cursor* c) {
      MDB_val k = probe.val(), v;
      int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && std::memcmp(k.mv_data, probe.bytes, 12) == 0) return use(v);
      rc = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_PREV) : mdb_cursor_get(c, &k, &v, MDB_LAST);
      return rc == 0 && key_id(k) == r.id && use(v);
    });
  }
  bool last(std::int32_t id) override {
    LmdbKey next(id + 1, INT32_MIN, INT32_MIN);
    return read([&](MDB_cursor* c) {
      MDB_val k = next.val(), v;
      int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      rc = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_PREV) : mdb_cursor_get(c, &k, &v, MDB_LAST);
      return rc == 0 && key_id(k) == id && use(v);
    });
  }
  void update(const KeyRecord& r, int tag) override {
    KeyRecord v = r;
    v.aux3 = 1;
    v.aux4 = tag;
    put(v);
  }
  void remove(const KeyRecord& r) override {
    LmdbKey key(r.id, r.start.seconds, r.start.microseconds);
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn");
    MDB_val k = key.val();
    check(mdb_del(txn, dbi_, &k, nullptr), "del");
    check(mdb_txn_commit(txn), "commit");
  }
  std::unique_ptr<Engine> another() override { return std::make_unique<LmdbEngine>(dir_); }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
  static std::int32_t key_id(const MDB_val& k) {
    LmdbKey key(0, 0, 0);
    std::memcpy(key.bytes, k.mv_data, 12);
    return key.id();
  }
  static bool use(const MDB_val& v) {
    KeyRecord got;
    std::memcpy(&got, v.mv_data, sizeof got);
    benchmark::DoNotOptimize(got);
    return true;
  }
  void put(const KeyRecord& r) {
    LmdbKey key(r.id, r.start.seconds, r.start.microseconds);
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn");
    MDB_val k = key.val(), v{sizeof r, const_cast<KeyRecord*>(&r)};
    check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    check(mdb_txn_commit(txn), "commit");
  }
  template <typename Body>
  bool read(Body body) {
    check(mdb_txn_renew(reader_), "renew");
    MDB_cursor* c;
    check(mdb_cursor_open(reader_, dbi_, &c), "cursor");
    bool found = body(c);
    mdb_cursor_close(c);
    mdb_txn_reset(reader_);
    return found;
  }

  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* reader_ = nullptr;
};

// ---- the run -----------------------------------------------------------------

const char* const kEngines[] = {"keyfile", "sqlite-off", "sqlite-wal", "lmdb"};
constexpr int kEngineCount = 4;
constexpr int kSearchers = 4;

struct World {
  std::string dir;
  long size = 0;
  std::vector<KeyRecord> records;  // insertion (random) order
  std::vector<int> order;          // a second random order for the later phases
  std::unique_ptr<Engine> engines[kEngineCount];
  long ops = 0;  // operations of each later phase, over all rounds
};

World& world() {
  static World w;
  return w;
}

int rounds() {
  const char* text = std::getenv("XOL_BTREE_BENCH_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 5;
}

std::vector<long> sizes() {
  const char* text = std::getenv("XOL_BTREE_BENCH_SIZES");
  std::stringstream in(text ? text : "10000,100000,1000000");
  std::vector<long> out;
  for (std::string item; std::getline(in, item, ',');)
    if (long n = std::atol(item.c_str()); n >= 100) out.push_back(n / 100 * 100);
  return out;
}

void make_world(long size) {
  World& w = world();
  for (auto& e : w.engines) e.reset();
  if (!w.dir.empty()) std::filesystem::remove_all(w.dir);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "xolbtreebench.XXXXXX").string();
  w.dir = ::mkdtemp(pattern.data());
  w.size = size;
  w.records.clear();
  for (long i = 0; i < size; ++i) w.records.push_back(record(static_cast<int>(i / 100), i % 100));
  std::mt19937_64 rng(42);
  std::shuffle(w.records.begin(), w.records.end(), rng);
  w.order.resize(static_cast<std::size_t>(size));
  for (long i = 0; i < size; ++i) w.order[static_cast<std::size_t>(i)] = static_cast<int>(i);
  std::shuffle(w.order.begin(), w.order.end(), rng);
  w.ops = std::min(size, 200000L);
  w.engines[0] = std::make_unique<KeyFileEngine>(w.dir + "/keys.dat", true);
  w.engines[1] = std::make_unique<SqliteEngine>(w.dir + "/off.sqlite", false, true);
  w.engines[2] = std::make_unique<SqliteEngine>(w.dir + "/wal.sqlite", true, true);
  std::filesystem::create_directory(w.dir + "/lmdb");
  w.engines[3] = std::make_unique<LmdbEngine>(w.dir + "/lmdb");
}

// The records a slice of a phase works on, in the phase's order.
using Pick = std::function<const KeyRecord&(long)>;

// Runs operations [from, to) of a phase on one engine.
using Slice = std::function<void(Engine&, long from, long to)>;

// Four processes, each with a handle of its own, search at once; the time
// is the wall time of all of them, per search of one process.
void searchers(Engine& e, long from, long to) {
  World& w = world();
  std::vector<pid_t> pids;
  for (int p = 0; p < kSearchers; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::unique_ptr<Engine> mine = e.another();
      for (long i = from; i < to; ++i) {
        const KeyRecord& r = w.records[static_cast<std::size_t>(
            w.order[static_cast<std::size_t>((i * 7 + p * 7919) % w.size)])];
        if (!mine->search(r)) ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a searching process failed");
  }
}

// A time search by a process that opened the files anew (not the one that
// loaded them).
void fresh_searcher(Engine& e, long from, long to) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::unique_ptr<Engine> mine = e.another();
    for (long i = from; i < to; ++i) {
      const KeyRecord& r = world().records[static_cast<std::size_t>(
          world().order[static_cast<std::size_t>(i % world().size)])];
      if (!mine->search(r)) ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the fresh searching process failed");
}

// New records for the writer phases: points past the loaded ones, one
// record each in turn, so the inserts spread over the new points.  `set`
// keeps the two phases apart.
KeyRecord fresh_record(long i, int set) {
  const long points = std::max(1L, world().size / 100);
  return record(static_cast<int>(world().size / 100 * (1 + set) + 1 + i % points),
                static_cast<int>(i / points));
}

void write_alone(Engine& e, long from, long to) {
  for (long i = from; i < to; ++i) e.insert(fresh_record(i, 1));
}

// Three processes search the file without pause while this one inserts; the
// time is the writer's, per insert.
void write_beside_searchers(Engine& e, long from, long to) {
  World& w = world();
  auto* shared = static_cast<std::atomic<int>*>(::mmap(nullptr, 2 * sizeof(std::atomic<int>),
                                                       PROT_READ | PROT_WRITE,
                                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) die("no shared memory");
  std::atomic<int>& ready = shared[0];
  std::atomic<int>& stop = shared[1];
  ready = 0;
  stop = 0;
  std::vector<pid_t> pids;
  for (int p = 0; p < kSearchers - 1; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::unique_ptr<Engine> mine = e.another();
      ++ready;
      for (long i = p * 7919; stop.load(std::memory_order_relaxed) == 0; ++i) {
        const KeyRecord& r =
            w.records[static_cast<std::size_t>(w.order[static_cast<std::size_t>(i % w.size)])];
        if (!mine->search(r)) ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  while (ready.load() < kSearchers - 1) std::this_thread::yield();
  for (long i = from; i < to; ++i) e.insert(fresh_record(i, 2));
  stop = 1;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a searching process failed");
  }
  ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

struct Phase {
  const char* name;
  bool load;  // works through all records (insert) rather than w.ops of them
  Slice slice;
  int share = 1;  // works on w.ops / share operations
};

const KeyRecord& nth(long i) {
  World& w = world();
  return w.records[static_cast<std::size_t>(w.order[static_cast<std::size_t>(i % w.size)])];
}

// Key order: point by point, record by record.
KeyRecord in_key_order(long i) {
  const long n = i % world().size;
  return record(static_cast<int>(n / 100), static_cast<int>(n % 100));
}

const Phase kPhases[] = {
    {"insert", true,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i) e.insert(world().records[static_cast<std::size_t>(i)]);
     }},
    {"search", false,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i)
         if (!e.search(nth(i))) die("search found nothing");
     }},
    {"search-key-order", false,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i)
         if (!e.search(in_key_order(i))) die("search found nothing");
     }},
    {"last-search", false,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i)
         if (!e.last(nth(i).id)) die("last search found nothing");
     }},
    {"update", false,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i) e.update(nth(i), static_cast<int>(i));
     }},
    {"4-process-search", false, searchers},
    {"search-fresh-proc", false, fresh_searcher},
    {"write-alone", false, write_alone, 4},
    {"write-3-searchers", false, write_beside_searchers, 4},
    {"delete", false,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i) e.remove(nth(i));
     }},
};

// ns per operation of every round, by size, phase and engine.
std::map<std::string, std::vector<double>> timings;

std::string label(long size, const char* phase, const char* engine) {
  return std::to_string(size) + "/" + phase + "/" + engine;
}

void register_size(long size) {
  benchmark::RegisterBenchmark(("setup/" + std::to_string(size)).c_str(),
                               [size](benchmark::State& state) {
                                 for (auto _ : state) make_world(size);
                               })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  const int n_rounds = rounds();
  for (const Phase& phase : kPhases) {
    for (int round = 0; round < n_rounds; ++round) {
      for (int e = 0; e < kEngineCount; ++e) {
        const std::string name = label(size, phase.name, kEngines[e]);
        benchmark::RegisterBenchmark(
            (name + "/round:" + std::to_string(round)).c_str(),
            [&phase, round, n_rounds, e, name](benchmark::State& state) {
              World& w = world();
              const long total = phase.load ? w.size : w.ops / phase.share;
              const long from = total * round / n_rounds, to = total * (round + 1) / n_rounds;
              // The load's dirty pages go to the disk before the first
              // phase after it, whose times would otherwise include their
              // writeback.
              if (&phase == &kPhases[1] && round == 0 && e == 0) ::sync();
              for (auto _ : state) {
                auto start = std::chrono::steady_clock::now();
                phase.slice(*w.engines[e], from, to);
                std::chrono::duration<double, std::nano> took =
                    std::chrono::steady_clock::now() - start;
                state.SetIterationTime(took.count() / 1e9);
                timings[name].push_back(took.count() / static_cast<double>(to - from));
              }
              state.SetItemsProcessed(to - from);
            })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The goals: a peer's time over the key file's for a phase at least (or,
// when `at_most`, at most) `ratio`, at 10^5 records and more; with `against`
// the key file's own time in that phase over its time in `phase`.
struct Goal {
  const char* phase;
  int peer;
  double ratio;
  bool at_most;
  const char* against;
};
const Goal kGoals[] = {
    {"search", 1, 5.0, false, nullptr},
    {"search", 2, 3.0, false, nullptr},
    {"search", 3, 1 / 1.25, false, nullptr},  // within 1.25x of LMDB's time
    {"last-search", 1, 3.5, false, nullptr},
    {"last-search", 2, 2.0, false, nullptr},
    {"last-search", 3, 0.25, false, nullptr},
    {"4-process-search", 2, 4.0, false, nullptr},
    {"insert", 1, 4.0, false, nullptr},
    {"insert", 2, 3.0, false, nullptr},
    {"update", 1, 4.0, false, nullptr},
    {"update", 2, 3.0, false, nullptr},
    {"delete", 1, 3.0, false, nullptr},
    {"delete", 2, 1.5, false, nullptr},
    // The writer beside three searching processes keeps half its solo rate.
    {"write-3-searchers", 0, 0.5, false, "write-alone"},
    // The process that grew the file searches within 1.3x of a fresh one.
    {"search", 0, 1 / 1.3, false, "search-fresh-proc"},
};

int summarise() {
  int missed = 0;
  for (long size : sizes()) {
    std::printf("\n%ld records, %d rounds: ns per operation, median [lowest highest]\n", size,
                rounds());
    std::printf("%-17s", "phase");
    for (const char* e : kEngines) std::printf(" %26s", e);
    std::printf("   peer time / key-file time\n");
    for (const Phase& phase : kPhases) {
      std::printf("%-17s", phase.name);
      double ours = 0;
      double peer[kEngineCount] = {};
      for (int e = 0; e < kEngineCount; ++e) {
        const std::vector<double>& t = timings[label(size, phase.name, kEngines[e])];
        if (t.empty()) continue;
        const double m = median(t);
        if (e == 0) ours = m;
        peer[e] = m;
        char cell[64];
        std::snprintf(cell, sizeof cell, "%.0f [%.0f %.0f]", m,
                      *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()));
        std::printf(" %26s", cell);
      }
      std::printf("  ");
      for (int e = 1; e < kEngineCount; ++e)
        std::printf(" %s %.2fx", kEngines[e], ours > 0 ? peer[e] / ours : 0);
      std::printf("\n");
    }
    if (size < 100000) continue;
    for (const Goal& g : kGoals) {
      const double ours = median(timings[label(size, g.phase, kEngines[0])]);
      const double theirs =
          median(timings[label(size, g.against ? g.against : g.phase, kEngines[g.peer])]);
      if (ours <= 0 || theirs <= 0) continue;
      const double ratio = theirs / ours;
      const bool met = g.at_most ? ratio <= g.ratio : ratio >= g.ratio;
      missed += met ? 0 : 1;
      const std::string whose = g.against ? std::string("key file ") + g.against
                                          : std::string(kEngines[g.peer]);
      std::printf("goal %-17s %-28s time / key file %5.2fx, goal %s%.2fx: %s\n", g.phase,
                  whose.c_str(), ratio, g.at_most ? "at most " : "at least ", g.ratio,
                  met ? "met" : "MISSED");
    }
  }
  return missed;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (long size : sizes()) register_size(size);
  benchmark::RunSpecifiedBenchmarks();
  const int missed = summarise();
  std::printf("\n%d goals missed\n", missed);
  for (auto& e : world().engines) e.reset();
  if (!world().dir.empty()) std::filesystem::remove_all(world().dir);
  benchmark::Shutdown();
  return 0;
}
