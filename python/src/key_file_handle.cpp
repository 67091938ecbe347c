#include "python/src/key_file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btree/empty_key_file.h"
#include "btree/journal_format.h"
#include "btree/key_lookup.h"
#include "platform/access.h"
#include "platform/last_reason.h"
#include "tools/keys/key_records.h"
#include "tools/support/tool_support.h"
#include "vyr.h"

namespace xolpy {
namespace {

using Kind = Failure::Kind;

// Why the library's last key-file operation on this thread failed, as it
// noted it; `fallback` when it noted nothing.
std::string library_reason(const char* fallback) {
  std::string reason = xol::platform::take_last_reason();
  return reason.empty() ? fallback : reason;
}

KeyRecord key_of(std::int32_t id, Timestamp start) {
  KeyRecord key{};
  key.id = id;
  key.start = start;
  return key;
}

// "5 100.000000", as xolkey names a key.
std::string key_text(const KeyRecord& key) {
  return std::to_string(key.id) + " " + xoltool::format_time(key.start);
}

bool before(const Timestamp& a, const Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.microseconds < b.microseconds;
}

// An empty key file where there is none, as the history server makes one
// for a new file set: never through a symbolic link planted under the name,
// the file made by this open alone, written under its write lock and only
// while it is still empty (another process may have made it meanwhile), in
// the historian group and never writable by other accounts.  A journal left
// beside the name belongs to a file that is gone and is removed.  errno
// says why when it returns false.
bool make_empty_key_file(const std::string& native) {
  int fd = ::open(native.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool ok = vyr_lockf_write(fd) == 0;
  if (ok && vyr_lseek64(fd, 0, 0, 2) == 0) {
    const xol::btree::EmptyKeyFile empty = xol::btree::empty_key_file();
    const std::string journal = native + xol::btree::kJournalSuffix;
    gid_t group = 0;
    ok = (::unlink(journal.c_str()) == 0 || errno == ENOENT) &&
         xol::platform::resolve_historian_group(&group) &&
         xol::platform::apply_object_access(fd, group) && vyr_lseek64(fd, 0, 0, 0) == 0 &&
         vyr_writef(fd, &empty, static_cast<int>(sizeof empty)) == static_cast<int>(sizeof empty);
  }
  const int error = errno;
  vyr_unlockf(fd);
  // A new file's write may only fail at the close (a full network file system).
  if (vyr_closef(fd) != 0 && ok) return false;
  errno = error;
  return ok;
}

}  // namespace

// The key file's lock for one operation, unless lock() holds it already.
class KeyFileHandle::Hold {
 public:
  Hold(KeyFileHandle& file, bool write) : file_(file) {
    if (file.lock_depth_ > 0) return;
    file.lock_named(write);
    taken_ = true;
  }
  ~Hold() {
    if (taken_) vyr_unlockf(file_.fd_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  KeyFileHandle& file_;
  bool taken_ = false;
};

KeyFileHandle::KeyFileHandle(const std::string& path, bool writable, bool create)
    : path_(path), native_(xoltool::native_path(path)), writable_(writable || create) {
  if (create && !make_empty_key_file(native_))
    fail(Kind::kError, errno, "cannot create the key file");
  fd_ = vyr_openf(path.c_str(), writable_ ? VYR_O_RDWR : 0, 0);
  if (fd_ < 0) {
    const int error = errno;
    fail(error == ENOENT ? Kind::kNotFound : Kind::kError, error, "cannot open the key file");
  }
}

KeyFileHandle::~KeyFileHandle() { close(); }

void KeyFileHandle::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ < 0) return;
  if (lock_depth_ > 0) vyr_unlockf(fd_);
  lock_depth_ = 0;
  vyr_closef(fd_);
  fd_ = -1;
  closed_ = true;
}

void KeyFileHandle::fail(Kind kind, int error, const std::string& reason) const {
  Failure failure;
  failure.kind = kind;
  failure.error = error;
  failure.reason = error != 0 ? reason + ": " + std::strerror(error) : reason;
  failure.path = native_;
  throw failure;
}

void KeyFileHandle::check_open() const {
  if (fd_ < 0) fail(Kind::kClosed, 0, "the key file is closed");
  // A reason noted by an earlier call on this thread says nothing of this one.
  xol::platform::take_last_reason();
}

void KeyFileHandle::check_writable() const {
  check_open();
  if (!writable_) fail(Kind::kError, EBADF, "the key file was opened without writable=True");
}

bool KeyFileHandle::names_held_file() const {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd_, &held) == 0 && held.st_nlink > 0 && ::stat(native_.c_str(), &named) == 0 &&
         named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

void KeyFileHandle::reopen() {
  vyr_closef(fd_);
  fd_ = vyr_openf(path_.c_str(), writable_ ? VYR_O_RDWR : 0, 0);
  if (fd_ >= 0) return;
  const int error = errno;
  closed_ = true;
  fail(error == ENOENT ? Kind::kNotFound : Kind::kError, error,
       "the key file was removed or replaced while open and cannot be opened again");
}

void KeyFileHandle::follow_name() {
  if (!names_held_file()) reopen();
}

void KeyFileHandle::lock_named(bool write) {
  for (;;) {
    if ((write ? vyr_lockf_write(fd_) : vyr_lockf_read(fd_)) != 0)
      fail(Kind::kError, errno, "cannot lock the key file");
    if (names_held_file()) return;
    vyr_unlockf(fd_);
    reopen();
  }
}

KeyFileHandle::Answer KeyFileHandle::search(std::int32_t id, Timestamp time) {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  Answer answer;
  if (lock_depth_ > 0) {
    answer.outcome = xol_btree_search_end(fd_, id, &time, &answer.record);
  } else {
    follow_name();
    answer.outcome = xol_btree_search(fd_, id, &time, &answer.record);
    // Only the search under the lock tells a time after the point's last
    // record from a time in a gap between two: asked again for those alone,
    // so a found record costs no lock.
    if (answer.outcome == SEARCH_AFTER) {
      Hold hold(*this, false);
      answer.outcome = xol_btree_search_end(fd_, id, &time, &answer.record);
    }
  }
  if (answer.outcome == SEARCH_READ_FAILED)
    fail(Kind::kError, 0, "search failed: " + library_reason("the key file could not be read"));
  return answer;
}

KeyFileHandle::Answer KeyFileHandle::last(std::int32_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  Answer answer;
  if (lock_depth_ == 0) follow_name();
  answer.outcome = lock_depth_ > 0 ? xol_btree_last_search_lock(fd_, id, &answer.record)
                                   : xol_btree_last_search(fd_, id, &answer.record);
  if (answer.outcome == SEARCH_READ_FAILED)
    fail(Kind::kError, 0, "search failed: " + library_reason("the key file could not be read"));
  return answer;
}

void KeyFileHandle::check_end(const KeyRecord& record) const {
  if (!xoltool::end_follows_start(record))
    fail(Kind::kValue, 0,
         "the end " + xoltool::format_time(record.end) + " lies before the start " +
             xoltool::format_time(record.start));
}

bool KeyFileHandle::stored(const KeyRecord& key, KeyRecord* found) {
  const int held = xol::btree::find_stored_key(fd_, key, found);
  if (held < 0)
    fail(Kind::kError, 0,
         "cannot look for the key: " + library_reason("the key file could not be read"));
  return held == 1;
}

void KeyFileHandle::insert(const KeyRecord& record, bool allow_duplicates) {
  std::lock_guard<std::mutex> guard(mutex_);
  check_writable();
  check_end(record);
  Hold hold(*this, true);
  if (!allow_duplicates && stored(record, nullptr))
    fail(Kind::kKeyExists, 0,
         "a record with key " + key_text(record) +
             " exists (allow_duplicates=True inserts it anyway)");
  if (xol_btree_insert_lock(fd_, &record) != 0)
    fail(Kind::kError, 0,
         "insert failed: " + library_reason("the key file could not be read or written"));
}

void KeyFileHandle::update(std::int32_t id, Timestamp start, Timestamp end,
                           std::optional<std::int32_t> aux3, std::optional<std::int32_t> aux4) {
  std::lock_guard<std::mutex> guard(mutex_);
  check_writable();
  const KeyRecord key = key_of(id, start);
  Hold hold(*this, true);
  KeyRecord values{};
  if (!stored(key, &values)) fail(Kind::kNoRecord, 0, "no record with key " + key_text(key));
  values.end = end;
  if (aux3) values.aux3 = *aux3;
  if (aux4) values.aux4 = *aux4;
  check_end(values);
  if (xol_btree_update_lock(fd_, &key, &values) != 0)
    fail(Kind::kError, 0,
         "update of " + key_text(key) +
             " failed: " + library_reason("the key file could not be read or written"));
}

void KeyFileHandle::remove(std::int32_t id, Timestamp start) {
  std::lock_guard<std::mutex> guard(mutex_);
  check_writable();
  const KeyRecord key = key_of(id, start);
  Hold hold(*this, true);
  if (!stored(key, nullptr)) fail(Kind::kNoRecord, 0, "no record with key " + key_text(key));
  if (xol_btree_delete_lock(fd_, &key) != 0)
    fail(Kind::kError, 0,
         "delete of " + key_text(key) +
             " failed: " + library_reason("the key file could not be read or written"));
}

// The checker's walk under the read lock (or the lock held); a file it
// finds damaged, or whose journal it cannot use, fails.
xol::btree::KeyFileReport KeyFileHandle::walk(std::vector<KeyRecord>* records) {
  Hold hold(*this, false);
  xol::btree::KeyFileReport report = xol::btree::check_key_file(fd_, records, false);
  if (!report.journal.empty()) fail(Kind::kError, 0, report.journal);
  if (!report.ok) fail(Kind::kError, 0, "the key file is damaged: " + report.problem);
  return report;
}

std::vector<KeyRecord> KeyFileHandle::records(const Range& range) {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  std::vector<KeyRecord> records;
  walk(&records);
  if (range.id || range.start || range.end) {
    auto outside = [&](const KeyRecord& r) {
      return (range.id && r.id != *range.id) || (range.start && before(r.start, *range.start)) ||
             (range.end && !before(r.start, *range.end));
    };
    records.erase(std::remove_if(records.begin(), records.end(), outside), records.end());
  }
  return records;
}

std::int64_t KeyFileHandle::count() {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  return walk(nullptr).records;
}

xol::btree::KeyFileReport KeyFileHandle::verify() {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  Hold hold(*this, writable_);
  return xol::btree::check_key_file(fd_, nullptr, writable_);
}

void KeyFileHandle::lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  if (lock_depth_ == 0) lock_named(writable_);
  ++lock_depth_;
}

void KeyFileHandle::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  check_open();
  if (lock_depth_ == 0) fail(Kind::kValue, 0, "the key file is not locked");
  if (--lock_depth_ == 0) vyr_unlockf(fd_);
}

}  // namespace xolpy
