// One key file open in a Python process: the C++ side of xolsys.KeyFile.
//
// Every operation calls the functions the tools call: the library's time
// and last searches (the search that takes no lock, reading the nodes in
// place), its changes under the key file's write lock with xolkey's check
// that a key is stored once (btree/key_lookup.h), and the key-file checker
// (btree/checker.h), which also walks the records in key order for
// records() as for `xolkey dump`.
//
// Locks: outside a held lock, each change takes the key file's write lock
// for itself, a read of all records the read lock; lock() holds the write
// lock of a writable file (the read lock of a read-only one) for a run of
// operations, nested calls counting.  The lock belongs to the descriptor, so
// it covers every thread using this object.  Whenever it takes the lock,
// and before a search without it, it follows the path to the file it names
// now, as xolkey does before each run of changes or searches.
//
// Threads: callers release the Python interpreter's lock around every call;
// an object used by several threads runs their operations one at a time.
// Failures throw xolpy::Failure with the library's reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "btree/checker.h"
#include "python/src/failure.h"
#include "xolsys.h"

namespace xolpy {

class KeyFileHandle {
 public:
  // Opens the key file (read-write when `writable`); with `create`, first
  // makes an empty one when there is none, as the history server does.
  KeyFileHandle(const std::string& path, bool writable, bool create);
  ~KeyFileHandle();
  KeyFileHandle(const KeyFileHandle&) = delete;
  KeyFileHandle& operator=(const KeyFileHandle&) = delete;

  void close();
  // Asks no lock, so it answers while another thread waits in a call.
  bool closed() const { return closed_; }
  bool writable() const { return writable_; }

  struct Answer {
    int outcome = SEARCH_NO_RECORD;
    KeyRecord record{};
  };
  // The time search: SEARCH_FOUND, _BEFORE, _AFTER, _AFTER_LAST or
  // _NO_RECORD with the record that answers.
  Answer search(std::int32_t id, Timestamp time);
  // The point's newest record: SEARCH_FOUND or SEARCH_NO_RECORD.
  Answer last(std::int32_t id);

  // A record whose key (id and start) the file holds is refused unless
  // `allow_duplicates`.
  void insert(const KeyRecord& record, bool allow_duplicates);
  // A stored record's end and, when given, aux3 and aux4.
  void update(std::int32_t id, Timestamp start, Timestamp end, std::optional<std::int32_t> aux3,
              std::optional<std::int32_t> aux4);
  void remove(std::int32_t id, Timestamp start);

  // The records in key order whose id is `id` (any when not given) and
  // whose start lies in [start, end) (unbounded where not given).
  struct Range {
    std::optional<std::int32_t> id;
    std::optional<Timestamp> start;
    std::optional<Timestamp> end;
  };
  std::vector<KeyRecord> records(const Range& range);
  std::int64_t count();
  // The checker's findings; a writable file first has a change a stopped
  // process left completed, as `xolkey verify` does.
  xol::btree::KeyFileReport verify();

  void lock();
  void unlock();

 private:
  class Hold;
  [[noreturn]] void fail(Failure::Kind kind, int error, const std::string& reason) const;
  void check_open() const;
  void check_writable() const;
  // An open end, or an end at or after the start, else ValueError.
  void check_end(const KeyRecord& record) const;
  // Whether a stored key (id and start) is in the file; throws when the file
  // cannot be read.
  bool stored(const KeyRecord& key, KeyRecord* found);
  xol::btree::KeyFileReport walk(std::vector<KeyRecord>* records);
  // A compaction or restore renames a new key file over the old one, and a
  // removal leaves the old one without a name: what this object holds is
  // then opened again by its path, so that a change never lands in a file
  // nobody will read and a search reads the file the name has now.
  bool names_held_file() const;
  void reopen();                // throws, closed, when the path names no file
  void follow_name();           // before a search that takes no lock
  void lock_named(bool write);  // the lock of the file the path names

  std::string path_;
  std::string native_;  // the path as the file system takes it
  bool writable_;
  int fd_ = -1;
  int lock_depth_ = 0;
  std::atomic<bool> closed_ = false;
  std::mutex mutex_;  // one operation at a time
};

}  // namespace xolpy
