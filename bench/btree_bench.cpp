// The key-file B-tree against its peers, side by side in one run: SQLite
// with journal_mode=OFF, SQLite in WAL mode with synchronous=OFF (which
// survives the death of a process, as key files do), LMDB with MDB_NOSYNC
// and one transaction per operation, and, for the changes, the bare change
// (the floor of a change: lock pair, walk in a mapping, one pwrite).
//
// For each size (XOL_BTREE_BENCH_SIZES, default 100000,1000000) every
// engine gets the same records: one point per 100 records, 100 consecutive
// one-minute records each.  The phases, in order: insert in random order (the
// load), time search in random and in key order, last search, update, four
// fresh processes searching one file at once, a time search by a fresh
// process (to set against the search by the process that grew the file),
// inserts of new records alone and beside three processes searching the
// file, searches beside writers (below), and delete.  Every phase runs in
// XOL_BTREE_BENCH_ROUNDS rounds (default 5); a round runs one slice of the
// phase on each engine in turn, so the engines see the same machine.  Each
// key-file operation is the plain locking form; each SQLite operation one
// prepared autocommit statement; each LMDB operation one transaction.  Then
// the tools load a CSV of the records (below).
//
// The summary gives each engine's median time per operation with the spread
// of the rounds (lowest and highest), the engines' ratios to the key file,
// the searches beside writers with their tails, the loads, and every goal
// with its verdict.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  // A run of changes under one hold of the write lock (one transaction):
  // the changes between hold() and release() are made in it.
  virtual void hold() { die("this engine makes no runs of changes"); }
  virtual void release() {}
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
    if ((held_ ? xol_btree_insert_lock(fd_, &r) : xol_btree_insert(fd_, &r)) != 0)
      die("key file insert");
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
    if ((held_ ? xol_btree_update_lock(fd_, &r, &v) : xol_btree_update(fd_, &r, &v)) != 0)
      die("key file update");
  }
  void remove(const KeyRecord& r) override {
    if ((held_ ? xol_btree_delete_lock(fd_, &r) : xol_btree_delete(fd_, &r)) != 0)
      die("key file delete");
  }
  std::unique_ptr<Engine> another() override {
    return std::make_unique<KeyFileEngine>(path_, false);
  }
  void hold() override {
    if (vyr_lockf_write(fd_) != 0) die("key file write lock");
    held_ = true;
  }
  void release() override {
    held_ = false;
    if (vyr_unlockf(fd_) != 0) die("key file unlock");
  }
  // A search as a caller that holds the read lock itself makes it: the
  // runtime's read lock, the _lock form, the unlock.
  bool search_read_locked(const KeyRecord& r) {
    Timestamp t = probe_time(r);
    KeyRecord got;
    if (vyr_lockf_read(fd_) != 0) die("key file read lock");
    bool found = xol_btree_search_lock(fd_, r.id, &t, &got) == SEARCH_FOUND;
    if (vyr_unlockf(fd_) != 0) die("key file unlock");
    benchmark::DoNotOptimize(got);
    return found;
  }

 private:
  std::string path_;
  int fd_;
  bool held_ = false;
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
      exec(
          "CREATE TABLE keys(id INTEGER, start_s INTEGER, start_us INTEGER,"
          " end_s INTEGER, end_us INTEGER, aux1 INTEGER, aux2 INTEGER,"
          " aux3 INTEGER, aux4 INTEGER, PRIMARY KEY (id, start_s, start_us)) WITHOUT ROWID;");
    }
    insert_ = prepare("INSERT INTO keys VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    search_ = prepare(
        "SELECT * FROM keys WHERE id = ?1 AND (start_s, start_us) <= (?2, ?3)"
        " ORDER BY start_s DESC, start_us DESC LIMIT 1");
    last_ =
        prepare("SELECT * FROM keys WHERE id = ?1 ORDER BY start_s DESC, start_us DESC LIMIT 1");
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
  void hold() override { exec("BEGIN IMMEDIATE"); }
  void release() override { exec("COMMIT"); }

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
    MDB_txn* txn = begin();
    MDB_val k = key.val();
    check(mdb_del(txn, dbi_, &k, nullptr), "del");
    commit(txn);
  }
  std::unique_ptr<Engine> another() override { return std::make_unique<LmdbEngine>(dir_); }
  void hold() override { check(mdb_txn_begin(env_, nullptr, 0, &run_), "txn"); }
  void release() override {
    check(mdb_txn_commit(run_), "commit");
    run_ = nullptr;
  }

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
    MDB_txn* txn = begin();
    MDB_val k = key.val(), v{sizeof r, const_cast<KeyRecord*>(&r)};
    check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    commit(txn);
  }
  // A change's transaction: the run's while one is held, else its own.
  MDB_txn* begin() {
    if (run_ != nullptr) return run_;
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn");
    return txn;
  }
  void commit(MDB_txn* txn) {
    if (txn != run_) check(mdb_txn_commit(txn), "commit");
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
  MDB_txn* run_ = nullptr;
};

// ---- the bare change ---------------------------------------------------------

// The floor of a change: the write-lock pair, a walk in a mapping of the
// file, and the bytes the change alters written with one pwrite; no journal,
// no check of the file's identity or of the nodes.  It keeps a key file of
// its own, in the key file's format (the library searches it to check it).
// Nodes are added at the end of the file; a full node met on the way down
// is split first, as the library does.  A delete takes the key out of its
// leaf and leaves a leaf short (a key of an inner node is replaced by its
// neighbour in a leaf below), so it writes one node, or two for a key of an
// inner node.
class BareEngine : public Engine {
 public:
  explicit BareEngine(const std::string& path) {
    fd_ = vyr_openf(path.c_str(), VYR_O_RDWR | VYR_O_CREAT | VYR_O_TRUNC, 0666);
    if (fd_ < 0) die("cannot open " + path);
    KeyNode leaf{};
    leaf.self_ref = 4;
    leaf.is_leaf = 1;
    put(0, &leaf.self_ref, 4);
    put(4, &leaf, sizeof leaf);
    end_ = 4 + static_cast<std::int64_t>(sizeof leaf);
    // Room for the file to grow into: pages past its end are never read.
    void* map = ::mmap(nullptr, kReserve, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) die("cannot map " + path);
    map_ = static_cast<const char*>(map);
  }
  ~BareEngine() override {
    ::munmap(const_cast<char*>(map_), kReserve);
    vyr_closef(fd_);
  }
  void insert(const KeyRecord& r) override {
    lock();
    NodeRef ref = root();
    if (node(ref)->key_count == XOL_BTREE_MAX_KEYS) {
      KeyNode top{};
      top.self_ref = allocate();
      top.children[0] = ref;
      put(top.self_ref, &top, sizeof top);
      split(top.self_ref, 0);
      put(0, &top.self_ref, 4);
      ref = top.self_ref;
    }
    for (;;) {
      const KeyNode* n = node(ref);
      int slot = lower(n, r);
      if (n->is_leaf) {
        Head head;
        head.count = n->key_count + 1;
        std::memcpy(head.keys, n->keys, sizeof(KeyRecord) * static_cast<std::size_t>(slot));
        head.keys[slot] = r;
        std::memcpy(head.keys + slot + 1, n->keys + slot,
                    sizeof(KeyRecord) * static_cast<std::size_t>(n->key_count - slot));
        put(ref + 4, &head, head.size());
        break;
      }
      if (node(n->children[slot])->key_count == XOL_BTREE_MAX_KEYS) {
        split(ref, slot);
        if (compare(r, n->keys[slot]) > 0) ++slot;
      }
      ref = n->children[slot];
    }
    unlock();
  }
  void update(const KeyRecord& r, int tag) override {
    lock();
    auto [ref, slot] = find(r);
    // End and the aux words (the first two kept): bytes 12 to 36 of the record.
    const KeyRecord& old = node(ref)->keys[slot];
    const std::int32_t tail[6] = {r.end.seconds, r.end.microseconds, old.aux1, old.aux2, 1, tag};
    put(ref + 8 + static_cast<std::int64_t>(sizeof(KeyRecord)) * slot + 12, tail, sizeof tail);
    unlock();
  }
  void remove(const KeyRecord& r) override {
    lock();
    auto [ref, slot] = find(r);
    const KeyNode* n = node(ref);
    if (n->is_leaf) {
      take(ref, slot);
    } else {
      // The key before it (the last of the rightmost leaf on its left), or
      // the one after it, takes its place; with both leaves empty it stays,
      // marked deleted.
      NodeRef leaf = n->children[slot];
      while (!node(leaf)->is_leaf) leaf = node(leaf)->children[node(leaf)->key_count];
      int from = node(leaf)->key_count - 1;
      if (from < 0) {
        leaf = n->children[slot + 1];
        while (!node(leaf)->is_leaf) leaf = node(leaf)->children[0];
        from = node(leaf)->key_count > 0 ? 0 : -1;
      }
      KeyRecord moved = n->keys[slot];
      if (from >= 0) {
        moved = node(leaf)->keys[from];
        take(leaf, from);
      } else {
        moved.aux4 = -1;
      }
      put(ref + 8 + static_cast<std::int64_t>(sizeof(KeyRecord)) * slot, &moved, sizeof moved);
    }
    unlock();
  }
  // Through the library, to check the file.
  bool search(const KeyRecord& r) override {
    Timestamp t = probe_time(r);
    KeyRecord got;
    return xol_btree_search(fd_, r.id, &t, &got) == SEARCH_FOUND && got.id == r.id &&
           got.start.seconds == r.start.seconds;
  }
  bool last(std::int32_t) override { die("the bare change has no last search"); }
  std::unique_ptr<Engine> another() override { die("the bare change has one handle"); }

 private:
  static constexpr std::size_t kReserve = std::size_t{1} << 36;
  // A node's key count and keys, as they lie from its byte 4.
  struct Head {
    std::int32_t count;
    KeyRecord keys[XOL_BTREE_MAX_KEYS];
    std::size_t size() const { return 4 + sizeof(KeyRecord) * static_cast<std::size_t>(count); }
  };
  static_assert(offsetof(KeyNode, keys) == 8);

  static int compare(const KeyRecord& a, const KeyRecord& b) {
    if (a.id != b.id) return a.id < b.id ? -1 : 1;
    if (a.start.seconds != b.start.seconds) return a.start.seconds < b.start.seconds ? -1 : 1;
    if (a.start.microseconds != b.start.microseconds)
      return a.start.microseconds < b.start.microseconds ? -1 : 1;
    return 0;
  }
  // The first slot whose key is not below r.
  static int lower(const KeyNode* n, const KeyRecord& r) {
    int low = 0, high = n->key_count;
    while (low < high) {
      const int mid = (low + high) / 2;
      if (compare(n->keys[mid], r) < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }
  // Nodes lie at the byte offsets their references name.
  const KeyNode* node(NodeRef ref) const { return reinterpret_cast<const KeyNode*>(map_ + ref); }
  NodeRef root() const {
    NodeRef ref;
    std::memcpy(&ref, map_, sizeof ref);
    return ref;
  }
  NodeRef allocate() {
    const NodeRef ref = static_cast<NodeRef>(end_);
    end_ += static_cast<std::int64_t>(sizeof(KeyNode));
    if (end_ > INT32_MAX) die("the bare change's file outgrew its references");
    return ref;
  }
  void lock() {
    if (vyr_lockf_write(fd_) != 0) die("bare change: write lock");
  }
  void unlock() {
    if (vyr_unlockf(fd_) != 0) die("bare change: unlock");
  }
  void put(std::int64_t at, const void* bytes, std::size_t count) {
    if (::pwrite(fd_, bytes, count, at) != static_cast<ssize_t>(count)) die("bare change: write");
  }
  std::pair<NodeRef, int> find(const KeyRecord& r) const {
    for (NodeRef ref = root();;) {
      const KeyNode* n = node(ref);
      const int slot = lower(n, r);
      if (slot < n->key_count && compare(n->keys[slot], r) == 0) return {ref, slot};
      if (n->is_leaf) die("bare change: no such key");
      ref = n->children[slot];
    }
  }
  // Splits the full child at `slot` of `parent`: its upper half goes to a
  // new node, its middle key up into the parent.
  void split(NodeRef parent_ref, int slot) {
    constexpr int kHalf = XOL_BTREE_MAX_KEYS / 2;
    KeyNode parent = *node(parent_ref);
    const NodeRef child_ref = parent.children[slot];
    const KeyNode* child = node(child_ref);
    KeyNode right{};
    right.self_ref = allocate();
    right.is_leaf = child->is_leaf;
    right.key_count = kHalf;
    std::memcpy(right.keys, child->keys + kHalf + 1, sizeof(KeyRecord) * kHalf);
    std::memcpy(right.children, child->children + kHalf + 1, sizeof(NodeRef) * (kHalf + 1));
    const KeyRecord middle = child->keys[kHalf];
    put(right.self_ref, &right, sizeof right);
    const std::int32_t left_count = kHalf;
    put(child_ref + 4, &left_count, sizeof left_count);
    const auto moved = static_cast<std::size_t>(parent.key_count - slot);
    std::memmove(parent.keys + slot + 1, parent.keys + slot, sizeof(KeyRecord) * moved);
    std::memmove(parent.children + slot + 2, parent.children + slot + 1, sizeof(NodeRef) * moved);
    parent.keys[slot] = middle;
    parent.children[slot + 1] = right.self_ref;
    ++parent.key_count;
    put(parent_ref, &parent, sizeof parent);
  }
  // Takes the key at `slot` out of a leaf: one write of the count and keys.
  void take(NodeRef ref, int slot) {
    const KeyNode* n = node(ref);
    Head head;
    head.count = n->key_count - 1;
    std::memcpy(head.keys, n->keys, sizeof(KeyRecord) * static_cast<std::size_t>(slot));
    std::memcpy(head.keys + slot, n->keys + slot + 1,
                sizeof(KeyRecord) * static_cast<std::size_t>(head.count - slot));
    put(ref + 4, &head, head.size());
  }

  int fd_;
  const char* map_ = nullptr;
  std::int64_t end_ = 0;
};

// ---- the run -----------------------------------------------------------------

// The bare change takes part in the phases that change records only.
const char* const kEngines[] = {"keyfile", "sqlite-off", "sqlite-wal", "lmdb", "bare"};
constexpr int kEngineCount = 5;
constexpr int kBare = 4;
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

long setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text ? std::max(1L, std::atol(text)) : fallback;
}

int rounds() { return static_cast<int>(setting("XOL_BTREE_BENCH_ROUNDS", 5)); }

std::vector<long> sizes() {
  const char* text = std::getenv("XOL_BTREE_BENCH_SIZES");
  std::stringstream in(text ? text : "100000,1000000");
  std::vector<long> out;
  for (std::string item; std::getline(in, item, ',');)
    if (long n = std::atol(item.c_str()); n >= 100) out.push_back(n / 100 * 100);
  return out;
}

void make_world(long size) {
  World& w = world();
  for (auto& e : w.engines) e.reset();
  if (!w.dir.empty()) std::filesystem::remove_all(w.dir);
  std::string pattern = (std::filesystem::temp_directory_path() / "xolbtreebench.XXXXXX").string();
  w.dir = ::mkdtemp(pattern.data());
  w.size = size;
  w.records.clear();
  for (long i = 0; i < size; ++i)
    w.records.push_back(record(static_cast<int>(i / 100), static_cast<int>(i % 100)));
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
  w.engines[kBare] = std::make_unique<BareEngine>(w.dir + "/bare.dat");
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
            w.order[static_cast<std::size_t>((i * 7 + static_cast<long>(p) * 7919) % w.size)])];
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
      for (long i = static_cast<long>(p) * 7919; stop.load(std::memory_order_relaxed) == 0; ++i) {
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
  int share = 1;           // works on w.ops / share operations
  bool with_bare = false;  // a change the bare change runs beside, as its floor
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
     },
     1, true},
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
     },
     1, true},
    {"4-process-search", false, searchers},
    {"search-fresh-proc", false, fresh_searcher},
    {"write-alone", false, write_alone, 4, true},
    {"write-3-searchers", false, write_beside_searchers, 4},
    {"delete", false,
     [](Engine& e, long from, long to) {
       for (long i = from; i < to; ++i) e.remove(nth(i));
     },
     1, true},
};

// ---- searches beside writers -------------------------------------------------

// Three processes search for a fixed time (XOL_BTREE_BENCH_STALL_MS a round,
// default 500) beside a writer of single changes (updates), and in the
// phases "...-writers" beside a second writer that makes runs of 64 changes
// under one hold of the write lock (64 inserts, then the same 64 records
// deleted), as a load or a batch does.  Each search is timed; the "lock-"
// phases search as a caller that takes the read lock through the runtime and
// calls the _lock form does (key file only).  "writer-alone" is the writer
// of single changes by itself.
struct StallPhase {
  const char* name;
  bool searchers;
  bool runs;
  bool read_locked;
};
const StallPhase kStalls[] = {
    {"writer-alone", false, false, false},      // single changes, nobody searching
    {"beside-writer", true, false, false},      // searches beside single changes
    {"beside-writers", true, true, false},      // ... and beside runs
    {"lock-beside-writer", true, false, true},  // under the read lock
    {"lock-beside-writers", true, true, true},  // under the read lock, beside runs
};
constexpr int kStallSearchers = 3;
constexpr int kRun = 64;

// Search times in buckets 1/32 of a power of two wide (about 3%).
constexpr int kBuckets = 64 * 32;
int bucket(std::uint64_t ns) {
  if (ns < 32) return static_cast<int>(ns);
  const int octave = 63 - __builtin_clzll(ns);
  return (octave - 4) * 32 + static_cast<int>((ns >> (octave - 5)) & 31);
}
// The highest time a bucket holds.
double bucket_top(int b) {
  if (b < 32) return b;
  const int octave = b / 32 + 4;
  const std::uint64_t next = (33 + static_cast<std::uint64_t>(b % 32)) << (octave - 5);
  return static_cast<double>(next - 1);
}

struct SearchTally {
  std::uint64_t count;
  std::uint64_t longest_ns;
  std::uint64_t buckets[kBuckets];
};
struct WriterTally {
  std::uint64_t changes;
  double seconds;
};
// Shared by the parent and its children for one stall round.
struct Stage {
  std::atomic<int> ready, go, stop;
  SearchTally searchers[kStallSearchers];
  WriterTally single, runs;
};

struct StallRound {
  double searches = 0;  // all three processes together, in the round's time
  double p999_us = 0;
  double longest_us = 0;
  double single_rate = 0;  // changes a second
  double runs_rate = 0;
};
std::map<std::string, std::vector<StallRound>> stall_rounds;

void await_start(Stage& stage) {
  ++stage.ready;
  while (stage.go.load() == 0) std::this_thread::yield();
}

[[noreturn]] void stall_searcher(Engine& e, Stage& stage, int p, bool read_locked) {
  World& w = world();
  std::unique_ptr<Engine> mine = e.another();
  auto* keyfile = dynamic_cast<KeyFileEngine*>(mine.get());
  if (read_locked && keyfile == nullptr) ::_exit(3);
  SearchTally& tally = stage.searchers[p];
  await_start(stage);
  for (long i = p * 7919L; stage.stop.load(std::memory_order_relaxed) == 0; ++i) {
    const KeyRecord& r =
        w.records[static_cast<std::size_t>(w.order[static_cast<std::size_t>(i % w.size)])];
    const auto start = std::chrono::steady_clock::now();
    const bool found = read_locked ? keyfile->search_read_locked(r) : mine->search(r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    if (!found) ::_exit(2);
    ++tally.count;
    ++tally.buckets[bucket(ns)];
    tally.longest_ns = std::max(tally.longest_ns, ns);
  }
  ::_exit(0);
}

// The writer of single changes updates records; the writer of runs inserts
// 64 new records under one hold and deletes them under the next.
[[noreturn]] void stall_writer(Engine& e, Stage& stage, bool runs, int round) {
  std::unique_ptr<Engine> mine = e.another();
  WriterTally& tally = runs ? stage.runs : stage.single;
  await_start(stage);
  const auto start = std::chrono::steady_clock::now();
  long i = 0;
  while (stage.stop.load(std::memory_order_relaxed) == 0) {
    if (!runs) {
      mine->update(nth(i * 13 + round), static_cast<int>(i));
      ++i;
      continue;
    }
    for (bool inserting : {true, false}) {
      mine->hold();
      for (int k = 0; k < kRun; ++k) {
        const KeyRecord r = fresh_record(k, 3);
        if (inserting) {
          mine->insert(r);
        } else {
          mine->remove(r);
        }
      }
      mine->release();
    }
    i += 2L * kRun;
  }
  tally.changes = static_cast<std::uint64_t>(i);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  tally.seconds = took.count();
  ::_exit(0);
}

StallRound stall_round(Engine& e, const StallPhase& phase, int round) {
  auto* stage = static_cast<Stage*>(
      ::mmap(nullptr, sizeof(Stage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (stage == MAP_FAILED) die("no shared memory");
  std::memset(static_cast<void*>(stage), 0, sizeof(Stage));
  std::vector<pid_t> pids;
  auto start_child = [&](const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) die("cannot fork");
    if (pid == 0) body();
    pids.push_back(pid);
  };
  if (phase.searchers)
    for (int p = 0; p < kStallSearchers; ++p)
      start_child([&, p] { stall_searcher(e, *stage, p, phase.read_locked); });
  start_child([&] { stall_writer(e, *stage, false, round); });
  if (phase.runs) start_child([&] { stall_writer(e, *stage, true, round); });
  while (stage->ready.load() < static_cast<int>(pids.size())) {
    // A child that ended before it was ready would be waited for forever.
    int status = 0;
    if (::waitpid(-1, &status, WNOHANG) > 0) die("a process beside the writers failed to start");
    std::this_thread::yield();
  }
  stage->go = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(setting("XOL_BTREE_BENCH_STALL_MS", 500)));
  stage->stop = 1;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a process beside the writers failed");
  }
  StallRound out;
  std::uint64_t merged[kBuckets] = {};
  std::uint64_t total = 0, longest = 0;
  for (const SearchTally& t : stage->searchers) {
    for (int b = 0; b < kBuckets; ++b) merged[b] += t.buckets[b];
    total += t.count;
    longest = std::max(longest, t.longest_ns);
  }
  out.searches = static_cast<double>(total);
  out.longest_us = static_cast<double>(longest) / 1e3;
  std::uint64_t seen = 0;
  for (int b = 0; b < kBuckets && total > 0; ++b) {
    seen += merged[b];
    if (static_cast<double>(seen) >= 0.999 * static_cast<double>(total)) {
      out.p999_us = std::min(bucket_top(b), static_cast<double>(longest)) / 1e3;
      break;
    }
  }
  auto rate = [](const WriterTally& t) {
    return t.seconds > 0 ? static_cast<double>(t.changes) / t.seconds : 0;
  };
  out.single_rate = rate(stage->single);
  out.runs_rate = rate(stage->runs);
  ::munmap(stage, sizeof(Stage));
  return out;
}

// ---- loads by the tools -------------------------------------------------------

// The built `xolkey load` of a CSV into an empty key file against the sqlite3
// shell's .import of the same CSV into a WITHOUT ROWID table (synchronous
// off), at each size in time order (every point's first record, then every
// point's second, as a historian writes them) and shuffled:
// XOL_BTREE_BENCH_LOAD_ROUNDS rounds (default 3), the orders and the tools
// in turn in each.  The time is the process's wall time, the peak its
// largest resident set (wait4; the pages of a file it maps count too, so a
// load that maps the key file counts the file); each loaded key file is then
// compacted (`xolkey compact`) and its size set against the compacted one.
// The key file is file set 1 of the default repository of a history server
// that the run starts on an instance of its own and stops at the end.
// XOL_BTREE_BENCH_LOADS=0 leaves the loads out.
#ifndef XOL_BENCH_XOLKEY
#define XOL_BENCH_XOLKEY ""
#define XOL_BENCH_XOLSERVER ""
#define XOL_BENCH_TEXTS ""
#endif

const char* const kOrders[] = {"time-order", "shuffled"};
const char* const kLoaders[] = {"xolkey", "sqlite3"};

struct LoadRound {
  double seconds = 0;
  double peak_mib = 0;
  double mib = 0;            // the file's size after the load
  double compacted_mib = 0;  // after compaction (key file only)
};
std::map<std::string, std::vector<LoadRound>> load_rounds;

struct Loads {
  std::string dir;  // the instance's data folder, and the CSV files
  std::string instance;
  pid_t server = 0;
  pid_t owner = 0;       // the process that stops the server
  std::string key_file;  // the loaded one
  std::string empty;     // an empty copy of it
};
Loads& loads() {
  static Loads l;
  return l;
}

bool loads_wanted() {
  const char* text = std::getenv("XOL_BTREE_BENCH_LOADS");
  return XOL_BENCH_XOLKEY[0] != 0 && (text == nullptr || std::strcmp(text, "0") != 0);
}

struct Exit {
  double seconds;
  double peak_mib;
  int status;
};

// Runs a program with standard input from `input` (or nothing) and its output
// to `output`, and waits for it.
Exit spawn(const std::vector<std::string>& args, const std::string& input,
           const std::string& output) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), static_cast<double>(usage.ru_maxrss) / 1024.0, status};
}

// A child's peak resident set counts the pages it shared with its parent
// before exec, so the tools are started by a small process forked when the
// benchmark starts, before it holds any records: it runs the programs it is
// sent over a socket, one at a time, and answers with their Exit.
struct Spawner {
  pid_t pid = 0;
  int socket = -1;
};
Spawner& spawner() {
  static Spawner s;
  return s;
}

bool read_all(int fd, void* to, std::size_t count) {
  auto* at = static_cast<char*>(to);
  while (count > 0) {
    const ssize_t got = ::read(fd, at, count);
    if (got <= 0) return false;
    at += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* from, std::size_t count) {
  const auto* at = static_cast<const char*>(from);
  while (count > 0) {
    const ssize_t put = ::write(fd, at, count);
    if (put <= 0) return false;
    at += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

// A request: its length, then the input, the output and the arguments, each
// ended by a NUL.
[[noreturn]] void serve_spawns(int fd) {
  for (std::uint32_t length = 0; read_all(fd, &length, sizeof length);) {
    std::string blob(length, '\0');
    if (!read_all(fd, blob.data(), length)) break;
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < blob.size(); at = blob.find('\0', at) + 1)
      fields.push_back(blob.c_str() + at);
    const Exit e = spawn({fields.begin() + 2, fields.end()}, fields[0], fields[1]);
    if (!write_all(fd, &e, sizeof e)) break;
  }
  ::_exit(0);
}

void start_spawner() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    ::close(pair[0]);
    serve_spawns(pair[1]);
  }
  ::close(pair[1]);
  spawner() = {pid, pair[0]};
}

void stop_spawner() {
  Spawner& s = spawner();
  if (s.pid == 0) return;
  ::close(s.socket);
  ::waitpid(s.pid, nullptr, 0);
  s = {};
}

Exit run_program(const std::vector<std::string>& args, const std::string& input,
                 const std::string& output) {
  std::string blob = input + '\0' + output + '\0';
  for (const std::string& a : args) blob += a + '\0';
  const auto length = static_cast<std::uint32_t>(blob.size());
  Exit e{};
  if (!write_all(spawner().socket, &length, sizeof length) ||
      !write_all(spawner().socket, blob.data(), blob.size()) ||
      !read_all(spawner().socket, &e, sizeof e))
    die("the process that starts the tools ended");
  return e;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void must_succeed(const Exit& e, const std::string& what, const std::string& output) {
  if (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) return;
  die(what + " failed" +
      (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 127
           ? " (not found: scripts/setup-deps installs sqlite3)"
           : "") +
      ":\n" + text_of(output));
}

// Stops the server and the spawner and removes the instance's folder; the
// instance must leave nothing in /dev/shm.  At exit too, so that a failed
// run leaves nothing behind.
void finish_loads() {
  Loads& l = loads();
  if (l.owner == 0 || ::getpid() != l.owner) return;
  if (l.server != 0) {
    ::kill(l.server, SIGTERM);
    ::waitpid(l.server, nullptr, 0);
    l.server = 0;
  }
  stop_spawner();
  const std::string prefix = "xol." + l.instance + ".";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      std::fprintf(stderr, "btree_bench: the server left %s\n", entry.path().c_str());
  std::filesystem::remove_all(l.dir);
  l.owner = 0;
}

double mib(const std::string& path) {
  return static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
}

// The instance's folder and settings, and the process that starts the tools,
// made at the start of the run; the server is started by the first load.
void prepare_loads() {
  Loads& l = loads();
  std::string pattern = (std::filesystem::temp_directory_path() / "xolbtreeload.XXXXXX").string();
  l.dir = ::mkdtemp(pattern.data());
  l.instance = "btreebench" + std::to_string(::getpid());
  l.owner = ::getpid();
  ::setenv("XOL_INSTANCE", l.instance.c_str(), 1);
  ::setenv("TALX_REPOSITORY_DAT", l.dir.c_str(), 1);
  ::setenv("TALX_REPOSITORY_PATH", (l.dir + "/arcs").c_str(), 1);
  // A build's tools find their texts in the sources.
  ::setenv("xol", XOL_BENCH_TEXTS, 0);
  for (const char* name : {"XOL_SHARED_DISK", "XOL_SHARE_ROOT", "TALX_HISTORIAN_DATA_ROOT"})
    ::unsetenv(name);
  start_spawner();
  std::atexit(finish_loads);
}

void start_server() {
  Loads& l = loads();
  if (l.server != 0) return;
  const std::string log = l.dir + "/server.log";
  std::fflush(nullptr);
  l.server = ::fork();
  if (l.server < 0) die("cannot fork");
  if (l.server == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execl(XOL_BENCH_XOLSERVER, "xolserver", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; text_of(log).find("xolserver: ready") == std::string::npos; ++i) {
    if (i > 400 || ::waitpid(l.server, nullptr, WNOHANG) != 0) {
      if (::kill(l.server, SIGTERM) == 0) ::waitpid(l.server, nullptr, 0);
      l.server = 0;
      die("the history server did not start:\n" + text_of(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string stat = l.dir + "/stat.txt";
  must_succeed(run_program({XOL_BENCH_XOLKEY, "-a", "1", "stat"}, "", stat), "xolkey stat", stat);
  std::istringstream lines(text_of(stat));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("key file:", 0) == 0) l.key_file = line.substr(line.find('/'));
  if (l.key_file.empty()) die("xolkey stat named no key file");
  l.empty = l.dir + "/empty-keys.dat";
  std::filesystem::copy_file(l.key_file, l.empty);
}

std::string csv_path(long size, int order) {
  return loads().dir + "/" + kOrders[order] + "-" + std::to_string(size) + ".csv";
}

// The records of the world's size, one point per 100 of them.
void write_csvs(long size) {
  const long points = std::max(1L, size / 100);
  std::vector<long> at(static_cast<std::size_t>(size));
  for (long i = 0; i < size; ++i) at[static_cast<std::size_t>(i)] = i;
  for (int order = 0; order < 2; ++order) {
    if (order == 1) std::shuffle(at.begin(), at.end(), std::mt19937_64(7));
    FILE* out = std::fopen(csv_path(size, order).c_str(), "w");
    if (out == nullptr) die("cannot write " + csv_path(size, order));
    for (long n : at) {
      const KeyRecord r = record(static_cast<int>(n % points), static_cast<int>(n / points));
      std::fprintf(out, "%d,%d,%d.%06d,%d,%d,%d,%d\n", r.id, r.start.seconds, r.end.seconds,
                   r.end.microseconds, r.aux1, r.aux2, r.aux3, r.aux4);
    }
    if (std::fclose(out) != 0) die("cannot write " + csv_path(size, order));
  }
}

LoadRound load_round(long size, int order, int loader) {
  Loads& l = loads();
  const std::string csv = csv_path(size, order), output = l.dir + "/load.txt";
  LoadRound out;
  Exit e{};
  if (loader == 0) {
    must_succeed(run_program({XOL_BENCH_XOLKEY, "-a", "1", "restore", l.empty}, "", output),
                 "xolkey restore", output);
    e = run_program({XOL_BENCH_XOLKEY, "-a", "1", "load"}, csv, output);
    must_succeed(e, "xolkey load", output);
    out.mib = mib(l.key_file);
    must_succeed(run_program({XOL_BENCH_XOLKEY, "-a", "1", "compact"}, "", output),
                 "xolkey compact", output);
    out.compacted_mib = mib(l.key_file);
  } else {
    const std::string db = l.dir + "/import.sqlite";
    std::filesystem::remove(db);
    const std::string create_table =
        "CREATE TABLE keys(id INTEGER, start_time REAL, end_time REAL, aux1 INTEGER,"
        " aux2 INTEGER, aux3 INTEGER, aux4 INTEGER, PRIMARY KEY (id, start_time)) WITHOUT ROWID;";
    e = run_program({"sqlite3", "-batch", db, "PRAGMA synchronous=OFF;", create_table,
                     ".import --csv " + csv + " keys"},
                    "", output);
    must_succeed(e, "sqlite3 .import", output);
    if (!text_of(output).empty()) die("sqlite3 .import said:\n" + text_of(output));
    out.mib = mib(db);
    std::filesystem::remove(db);
  }
  out.seconds = e.seconds;
  out.peak_mib = e.peak_mib;
  return out;
}

std::string load_label(long size, int order, int loader) {
  return std::to_string(size) + "/load/" + kOrders[order] + "/" + kLoaders[loader];
}

void register_loads(long size) {
  benchmark::RegisterBenchmark(("load-setup/" + std::to_string(size)).c_str(),
                               [size](benchmark::State& state) {
                                 for (auto _ : state) {
                                   start_server();
                                   write_csvs(size);
                                 }
                               })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  const int n_rounds = static_cast<int>(setting("XOL_BTREE_BENCH_LOAD_ROUNDS", 3));
  for (int round = 0; round < n_rounds; ++round) {
    for (int order = 0; order < 2; ++order) {
      for (int loader = 0; loader < 2; ++loader) {
        const std::string name = load_label(size, order, loader);
        auto run = [size, order, loader, name](benchmark::State& state) {
          for (auto _ : state) {
            const LoadRound r = load_round(size, order, loader);
            state.SetIterationTime(r.seconds);
            load_rounds[name].push_back(r);
          }
          state.SetItemsProcessed(size);
        };
        benchmark::RegisterBenchmark((name + "/round:" + std::to_string(round)).c_str(), run)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark(("load-cleanup/" + std::to_string(size)).c_str(),
                               [size](benchmark::State& state) {
                                 for (auto _ : state)
                                   for (int order = 0; order < 2; ++order)
                                     std::filesystem::remove(csv_path(size, order));
                               })
      ->Iterations(1);
}

// ns per operation of every round, by size, phase and engine.
std::map<std::string, std::vector<double>> timings;

std::string label(long size, const char* phase, const char* engine) {
  return std::to_string(size) + "/" + phase + "/" + engine;
}

// Every library search of the bare change's file finds its record: the
// floor keeps a sound tree.
void check_bare() {
  World& w = world();
  for (long i = 0; i < std::min(w.size, 1000L); ++i)
    if (!w.engines[kBare]->search(nth(i * 97))) die("the bare change's file lost a record");
}

void register_stalls(long size) {
  const int n_rounds = rounds();
  for (int round = 0; round < n_rounds; ++round) {
    for (const StallPhase& phase : kStalls) {
      for (int e = 0; e < kBare; ++e) {
        if (phase.read_locked && e != 0) continue;
        const std::string name = label(size, phase.name, kEngines[e]);
        auto run = [&phase, round, e, name](benchmark::State& state) {
          for (auto _ : state) {
            const StallRound r = stall_round(*world().engines[e], phase, round);
            state.counters["searches"] = r.searches;
            state.counters["p99.9_us"] = r.p999_us;
            state.counters["longest_us"] = r.longest_us;
            state.counters["writes/s"] = r.single_rate;
            stall_rounds[name].push_back(r);
          }
        };
        benchmark::RegisterBenchmark(("stall/" + name + "/round:" + std::to_string(round)).c_str(),
                                     run)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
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
    // Searches beside writers run while the records are all there.
    if (std::strcmp(phase.name, "delete") == 0) register_stalls(size);
    for (int round = 0; round < n_rounds; ++round) {
      for (int e = 0; e < kEngineCount; ++e) {
        if (e == kBare && !phase.with_bare) continue;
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
              if (&phase == &kPhases[1] && round == 0 && e == 0) {
                check_bare();
                ::sync();
              }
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
  if (loads_wanted()) register_loads(size);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [lowest highest]" of the rounds.
std::string spread(const std::vector<double>& v, int decimals = 0) {
  if (v.empty()) return "-";
  char cell[96];
  std::snprintf(cell, sizeof cell, "%.*f [%.*f %.*f]", decimals, median(v), decimals,
                *std::min_element(v.begin(), v.end()), decimals,
                *std::max_element(v.begin(), v.end()));
  return cell;
}

// One figure of every round.
template <typename Round>
std::vector<double> column(const std::vector<Round>& rounds, double Round::*figure) {
  std::vector<double> v;
  v.reserve(rounds.size());
  for (const Round& r : rounds) v.push_back(r.*figure);
  return v;
}

int missed = 0;

// One goal's line: `value` against `goal`, at least (or at most) it.
void verdict(const std::string& what, double value, const char* unit, bool at_most, double goal,
             bool moonshot = false) {
  const bool met = at_most ? value <= goal : value >= goal;
  if (!moonshot) missed += met ? 0 : 1;
  std::printf("%s %-52s %9.2f%s, %s %s%.2f%s: %s\n", moonshot ? "moonshot" : "goal", what.c_str(),
              value, unit, moonshot ? "moonshot" : "goal", at_most ? "at most " : "at least ", goal,
              unit, met ? "met" : "MISSED");
}

// The goals: a peer's time over the key file's for a phase at least
// `ratio`, at 10^5 records and more; with `against` the key file's own time
// in that phase over its time in `phase`.  Against the bare change the
// ratio is turned round: the key file's time over the bare change's at most
// `ratio`.
struct Goal {
  const char* phase;
  int peer;
  double ratio;
  const char* against = nullptr;
  bool moonshot = false;
};
const Goal kGoals[] = {
    {"search", 1, 5.0},
    {"search", 2, 3.0},
    {"search", 3, 1.0},
    {"search", 3, 1.25, nullptr, true},
    {"search-key-order", 3, 0.8},
    {"last-search", 1, 3.5},
    {"last-search", 2, 2.0},
    {"last-search", 3, 0.25},
    {"4-process-search", 2, 4.0},
    {"insert", 1, 4.0},
    {"insert", 2, 3.0},
    {"insert", 3, 1.3},
    {"insert", kBare, 1.25},
    {"update", 1, 4.0},
    {"update", 2, 3.0},
    {"update", 3, 1.3},
    {"update", kBare, 1.25},
    {"write-alone", kBare, 1.25},
    {"delete", 1, 3.0},
    {"delete", 2, 1.5},
    {"delete", 3, 1.3},
    {"delete", kBare, 1.25},
    // The writer beside three searching processes keeps half its solo rate.
    {"write-3-searchers", 0, 0.5, "write-alone"},
    // The process that grew the file searches within 1.3x of a fresh one.
    {"search", 0, 1 / 1.3, "search-fresh-proc"},
};

void summarise_phases(long size) {
  std::printf("\n%ld records, %d rounds: ns per operation, median [lowest highest]\n", size,
              rounds());
  std::printf("%-17s", "phase");
  for (const char* e : kEngines) std::printf(" %24s", e);
  std::printf("   engine time / key-file time\n");
  for (const Phase& phase : kPhases) {
    std::printf("%-17s", phase.name);
    double ours = 0;
    double peer[kEngineCount] = {};
    for (int e = 0; e < kEngineCount; ++e) {
      const std::vector<double>& t = timings[label(size, phase.name, kEngines[e])];
      peer[e] = median(t);
      if (e == 0) ours = peer[e];
      std::printf(" %24s", spread(t).c_str());
    }
    std::printf("  ");
    for (int e = 1; e < kEngineCount; ++e)
      if (peer[e] > 0) std::printf(" %s %.2fx", kEngines[e], ours > 0 ? peer[e] / ours : 0);
    std::printf("\n");
  }
  if (size < 100000) return;
  for (const Goal& g : kGoals) {
    const double ours = median(timings[label(size, g.phase, kEngines[0])]);
    const double theirs =
        median(timings[label(size, g.against ? g.against : g.phase, kEngines[g.peer])]);
    if (ours <= 0 || theirs <= 0) continue;
    const std::string whose =
        g.against ? std::string("key file ") + g.against : std::string(kEngines[g.peer]);
    if (g.peer == kBare) {
      verdict(std::string(g.phase) + ": key file time / bare change", ours / theirs, "x", true,
              g.ratio);
    } else {
      verdict(std::string(g.phase) + ": " + whose + " time / key file", theirs / ours, "x", false,
              g.ratio, g.moonshot);
    }
  }
}

void summarise_stalls(long size) {
  std::printf(
      "\n%ld records, %d rounds of %ld ms: 3 processes searching beside writers, median "
      "[lowest highest]\n",
      size, rounds(), setting("XOL_BTREE_BENCH_STALL_MS", 500));
  std::printf("%-20s %-10s %26s %24s %30s %26s %24s\n", "phase", "engine", "searches", "p99.9 us",
              "longest us", "writer changes/s", "run writer changes/s");
  for (const StallPhase& phase : kStalls) {
    for (int e = 0; e < kBare; ++e) {
      const std::vector<StallRound>& rs = stall_rounds[label(size, phase.name, kEngines[e])];
      if (rs.empty()) continue;
      std::printf("%-20s %-10s %26s %24s %30s %26s %24s\n", phase.name, kEngines[e],
                  phase.searchers ? spread(column(rs, &StallRound::searches)).c_str() : "-",
                  phase.searchers ? spread(column(rs, &StallRound::p999_us), 1).c_str() : "-",
                  phase.searchers ? spread(column(rs, &StallRound::longest_us)).c_str() : "-",
                  spread(column(rs, &StallRound::single_rate)).c_str(),
                  phase.runs ? spread(column(rs, &StallRound::runs_rate)).c_str() : "-");
    }
  }
  if (size < 100000) return;
  auto of = [&](const char* phase) { return stall_rounds[label(size, phase, kEngines[0])]; };
  auto med = [&](const char* phase, double StallRound::*f) { return median(column(of(phase), f)); };
  for (const auto& [both, single] : {std::pair{"beside-writers", "beside-writer"},
                                     std::pair{"lock-beside-writers", "lock-beside-writer"}}) {
    if (med(single, &StallRound::searches) > 0)
      verdict(std::string(both) + ": searches / " + single,
              med(both, &StallRound::searches) / med(single, &StallRound::searches), "x", false,
              0.5);
  }
  for (const char* phase :
       {"beside-writer", "beside-writers", "lock-beside-writer", "lock-beside-writers"}) {
    verdict(std::string(phase) + ": p99.9 search (median)", med(phase, &StallRound::p999_us), " us",
            true, 1000);
    const std::vector<double> longest = column(of(phase), &StallRound::longest_us);
    if (!longest.empty())
      verdict(std::string(phase) + ": longest search (all rounds)",
              *std::max_element(longest.begin(), longest.end()), " us", true, 50000);
  }
  const double solo = med("writer-alone", &StallRound::single_rate);
  for (const char* phase : {"beside-writer", "lock-beside-writer"})
    if (solo > 0)
      verdict(std::string(phase) + ": writer changes/s / writer-alone",
              med(phase, &StallRound::single_rate) / solo, "x", false, 0.5);
}

void summarise_loads(long size) {
  if (load_rounds.empty()) return;
  std::printf("\n%ld records loaded by the tools, %ld rounds: median [lowest highest]\n", size,
              setting("XOL_BTREE_BENCH_LOAD_ROUNDS", 3));
  std::printf("%-11s %-8s %26s %26s %28s %28s\n", "order", "tool", "seconds", "peak MiB",
              "file MiB", "compacted MiB");
  for (int order = 0; order < 2; ++order) {
    for (int loader = 0; loader < 2; ++loader) {
      const std::vector<LoadRound>& rs = load_rounds[load_label(size, order, loader)];
      std::printf("%-11s %-8s %26s %26s %28s %28s\n", kOrders[order], kLoaders[loader],
                  spread(column(rs, &LoadRound::seconds), 2).c_str(),
                  spread(column(rs, &LoadRound::peak_mib), 1).c_str(),
                  spread(column(rs, &LoadRound::mib), 1).c_str(),
                  loader == 0 ? spread(column(rs, &LoadRound::compacted_mib), 1).c_str() : "-");
    }
  }
  if (size < 1000000) return;
  for (int order = 0; order < 2; ++order) {
    const std::vector<LoadRound>& ours = load_rounds[load_label(size, order, 0)];
    const std::vector<LoadRound>& theirs = load_rounds[load_label(size, order, 1)];
    const double seconds = median(column(ours, &LoadRound::seconds));
    if (seconds <= 0) continue;
    const std::string what = std::string("load ") + kOrders[order] + ": ";
    verdict(what + "sqlite3 time / xolkey time",
            median(column(theirs, &LoadRound::seconds)) / seconds, "x", false, 2.0);
    const std::vector<double> peaks = column(ours, &LoadRound::peak_mib);
    verdict(what + "xolkey peak (highest)", *std::max_element(peaks.begin(), peaks.end()), " MiB",
            true, 256);
    verdict(what + "key file / compacted",
            median(column(ours, &LoadRound::mib)) / median(column(ours, &LoadRound::compacted_mib)),
            "x", true, 1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (loads_wanted()) prepare_loads();
  for (long size : sizes()) register_size(size);
  benchmark::RunSpecifiedBenchmarks();
  for (long size : sizes()) {
    summarise_phases(size);
    summarise_stalls(size);
    summarise_loads(size);
  }
  std::printf("\n%d goals missed\n", missed);
  for (auto& e : world().engines) e.reset();
  if (!world().dir.empty()) std::filesystem::remove_all(world().dir);
  finish_loads();
  benchmark::Shutdown();
  return 0;
}
