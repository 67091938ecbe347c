// The process's table of key-file journals, and the journal's checksum,
// checks and redo.
#include "btree/key_file_table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "btree/node_io.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_mapping.h"
#include "platform/fork_safe_mutex.h"
#include "platform/mapped_read.h"
#include "platform/process.h"
#include "platform/side_file.h"

namespace xol::btree {

struct KeyFileSlot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth = 0;
  std::string key_path;  // the key file's name when the entry was made
  int pin = -1;   // keeps the key file's inode from being reused; -1: slot free
  int side = -1;  // the journal, -1 while there is none
  std::int64_t journal_checked = INT64_MIN / 2;  // last found in place (platform counter)
  void* map = nullptr;
  bool writable = false;
  // Operations holding the entry: raised under the table's mutex, lowered
  // without it (atomically, releasing what the operation read), so an entry
  // seen unused under the mutex is let go of by nobody still reading it.
  int uses = 0;
  std::uint64_t last_use = 0;
  // The key file's read-only mapping, and the shorter ones it replaced.
  bool mappable = true;
  const unsigned char* key_map = nullptr;
  std::int64_t key_mapped = 0;
  // Process odd_pid made the change counter odd under a hold of the write
  // lock of `odd_fd`; the hold's end makes it even.  A forked child inherits
  // the note but not the hold: it only forgets it.
  bool odd_held = false;
  int odd_fd = -1;
  std::int32_t odd_pid = 0;
  int retired_count = 0;
  struct {
    const void* map;
    std::int64_t length;
  } retired[16];
  // Journals let go of (removed or replaced at the key file's name) while
  // other threads may still have been reading them.
  int retired_journal_count = 0;
  struct {
    void* map;
    int side;
  } retired_journals[4];
};

namespace {

constexpr int kTableSize = 64;

platform::ForkSafeMutex table_mutex;
KeyFileSlot table[kTableSize];
std::uint64_t use_clock = 0;
std::atomic<int> odd_slots{0};  // slots with odd_held, read without the mutex

std::uint64_t* counter_of(JournalHeader* h) { return &h->change_count; }

// Whether no operation holds the entry.  Called with the table locked.
bool unused(const KeyFileSlot& s) { return __atomic_load_n(&s.uses, __ATOMIC_ACQUIRE) == 0; }

// Ends a writer's hold: the counter goes from the odd value to the next even
// one, unless someone made it even already.  Called with the table locked.
void release_counter(KeyFileSlot* s) {
  if (!s->odd_held) return;
  if (s->map != nullptr && s->odd_pid == platform::current_process_id()) {
    std::uint64_t* c = counter_of(static_cast<JournalHeader*>(s->map));
    std::uint64_t v = __atomic_load_n(c, __ATOMIC_RELAXED);
    if (v % 2 == 1)
      __atomic_compare_exchange_n(c, &v, v + 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
  }
  s->odd_held = false;
  s->odd_fd = -1;
  odd_slots.fetch_sub(1, std::memory_order_relaxed);
}

bool observing_closes = false;

// What a new journal is stamped with: the key file it belongs to.
struct KeyIdentity {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t birth;
};

std::uint32_t load_state(const JournalHeader* h) {
  return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
}

void store_state(JournalHeader* h, std::uint32_t state) {
  __atomic_store_n(&h->state, state, __ATOMIC_RELEASE);
}

void initialise_header(JournalHeader* h) {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, kJournalMagic, sizeof h->magic);
  h->version = kJournalVersion;
  h->capacity = kKeyFileSlots;
  h->state = kJournalIdle;
}

void stamp(JournalHeader* h, const KeyIdentity& id) {
  h->key_device = id.device;
  h->key_inode = id.inode;
  h->key_birth = id.birth;
}

void initialise_side_file(void* mapping, std::size_t, const void* context) {
  JournalHeader* h = static_cast<JournalHeader*>(mapping);
  initialise_header(h);
  stamp(h, *static_cast<const KeyIdentity*>(context));
}

bool names(const JournalHeader* h, const KeyIdentity& id) {
  return h->key_device == id.device && h->key_inode == id.inode && h->key_birth == id.birth;
}

bool header_is_ours(const JournalHeader* h) {
  return std::memcmp(h->magic, kJournalMagic, sizeof h->magic) == 0 &&
         h->version == kJournalVersion && h->capacity == kKeyFileSlots;
}

void close_journal(void* map, int side) {
  platform::unmap(map, kJournalSize);
  if (side >= 0) platform::close_descriptor(side);
}

// Lets go of the slot's journal; kept mapped until the slot goes when other
// threads are using the slot.  False when it cannot be let go of yet.
bool release_journal(KeyFileSlot* s) {
  release_counter(s);
  constexpr int kRoom = sizeof s->retired_journals / sizeof s->retired_journals[0];
  if (unused(*s) || s->map == nullptr) {
    close_journal(s->map, s->side);
  } else if (s->retired_journal_count < kRoom) {
    s->retired_journals[s->retired_journal_count++] = {s->map, s->side};
  } else {
    return false;
  }
  s->map = nullptr;
  s->side = -1;
  s->writable = false;
  return true;
}

void release_slot(KeyFileSlot* s) {
  release_counter(s);
  close_journal(s->map, s->side);
  for (int i = 0; i < s->retired_journal_count; ++i)
    close_journal(s->retired_journals[i].map, s->retired_journals[i].side);
  platform::unmap(const_cast<unsigned char*>(s->key_map), static_cast<std::size_t>(s->key_mapped));
  for (int i = 0; i < s->retired_count; ++i)
    platform::unmap(const_cast<void*>(s->retired[i].map),
                    static_cast<std::size_t>(s->retired[i].length));
  if (s->pin >= 0) platform::close_descriptor(s->pin);
  *s = KeyFileSlot{};
}

// The slot to fill: a free one, or the one unused longest.  Entries of key
// files removed since go first.  Called with the table locked.
KeyFileSlot* free_slot() {
  for (KeyFileSlot& s : table) {
    platform::FileIdentity pinned;
    if (s.pin >= 0 && unused(s) &&
        (!platform::file_identity(s.pin, &pinned) || pinned.links == 0))
      release_slot(&s);
  }
  KeyFileSlot* best = nullptr;
  for (KeyFileSlot& s : table) {
    if (s.pin < 0) return &s;
    if (unused(s) && (best == nullptr || s.last_use < best->last_use)) best = &s;
  }
  if (best != nullptr) release_slot(best);
  return best;
}

// Fills a slot for the key file: its pin and identity; the journal comes
// later (open_journal).  Called with the table locked.
Result open_slot(int key_fd, const platform::FileIdentity& id, const std::string& key_path,
                 KeyFileSlot** out, std::string* why) {
  KeyFileSlot s;
  s.device = id.device;
  s.inode = id.inode;
  s.key_path = key_path;
  s.mappable = platform::mapping_is_coherent(key_fd);
  s.pin = platform::pin_file(key_fd);
  s.birth = s.pin >= 0 ? platform::file_birth(s.pin) : 0;
  KeyFileSlot* slot = s.pin >= 0 ? free_slot() : nullptr;
  if (slot == nullptr) {
    *why = s.pin < 0 ? "the key file cannot be held open: " + std::string(std::strerror(errno))
                     : "more key files are in use at once than this process keeps";
    release_slot(&s);
    return Result::kIoError;
  }
  *slot = std::move(s);
  *out = slot;
  return Result::kOk;
}

// Whether the journal the slot holds is still the one at the key file's name:
// one removed or replaced since (by a rename over it) has no name any more.
// A journal is trusted only with one name, so that is the name beside the key
// file.
bool journal_in_place(const KeyFileSlot& s) {
  platform::FileIdentity own;
  return platform::file_identity(s.side, &own) && own.links == 1;
}

// journal_in_place for every change; a search asks again only after a
// while, as the stat costs a quarter of a search that takes no lock.  A
// journal removed under running processes (which its refusals tell
// operators not to do) is thus let go of by searches within that while.
constexpr std::int64_t kJournalRecheck = platform::kCounterFrequency / 20;  // 50 ms

bool journal_checked_in_place(KeyFileSlot* s, bool for_change) {
  const std::int64_t now = platform::counter_now();
  if (!for_change && now - s->journal_checked < kJournalRecheck) return true;
  if (!journal_in_place(*s)) return false;
  s->journal_checked = now;
  return true;
}

// Opens the key file's journal into the slot, making it when `create` is set
// and there is none.  kOk with no journal when there is none and none is to
// be made.  Called with the table locked.
Result open_journal(KeyFileSlot* s, const platform::FileIdentity& like, bool create,
                    std::string* why) {
  const std::string path = s->key_path + kJournalSuffix;
  const KeyIdentity identity{s->device, s->inode, s->birth};
  bool writable = true;
  int side = platform::open_side_file(path, true, create, like, kJournalSize, initialise_side_file,
                                      &identity, why);
  if (side < 0 && (errno == EACCES || errno == EROFS)) {
    writable = false;
    why->clear();
    side = platform::open_side_file(path, false, false, like, kJournalSize, nullptr, nullptr, why);
  }
  if (side < 0) {
    if (errno == ENOENT && !create) return Result::kOk;
    if (why->empty()) *why = "the journal " + path + " cannot be opened: " + std::strerror(errno);
    return Result::kNoJournal;
  }
  void* map = platform::map_shared(side, kJournalSize, writable);
  if (map == nullptr || !header_is_ours(static_cast<JournalHeader*>(map))) {
    *why = "the journal " + path +
           (map == nullptr ? " cannot be mapped" : " is not a journal this version writes") +
           ": if no process is changing the key file, move it away (the next change makes a new "
           "one)";
    platform::unmap(map, kJournalSize);
    platform::close_descriptor(side);
    return Result::kNoJournal;
  }
  s->side = side;
  s->map = map;
  s->writable = writable;
  return Result::kOk;
}

// Fletcher-style sums over 64-bit words in four lanes (two vectors of two):
// cheap next to a node write, and any torn or foreign slot changes it.
class Checksum {
 public:
  void add(const void* bytes, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    Lanes a0 = a_[0], a1 = a_[1], b0 = b_[0], b1 = b_[1];
    Lanes w[2];
    for (; length >= sizeof w; length -= sizeof w, p += sizeof w) {
      std::memcpy(w, p, sizeof w);
      a0 += w[0], a1 += w[1];
      b0 += a0, b1 += a1;
    }
    if (length > 0) {
      std::memset(w, 0, sizeof w);
      std::memcpy(w, p, length);
      a0 += w[0], a1 += w[1];
      b0 += a0, b1 += a1;
    }
    a_[0] = a0, a_[1] = a1, b_[0] = b0, b_[1] = b1;
  }
  std::uint64_t value() const {
    std::uint64_t v = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) v = (v ^ a_[i][j]) * 0x9E3779B97F4A7C15ull + b_[i][j];
    return v;
  }

 private:
  typedef std::uint64_t Lanes __attribute__((vector_size(16)));
  Lanes a_[2] = {{1, 2}, {3, 4}};
  Lanes b_[2] = {{0, 0}, {0, 0}};
};

bool write_fully(int fd, const unsigned char* data, std::int64_t length, std::int64_t offset) {
  while (length > 0) {
    long n = platform::file_pwrite(fd, data, static_cast<std::size_t>(length), offset);
    if (n <= 0) return false;
    data += n;
    offset += n;
    length -= n;
  }
  return true;
}

// The bytes [from, to) of `staged` that differ from `now` (from == to: none).
struct ChangedRange {
  const unsigned char* now;
  const unsigned char* staged;
  int length;
  int from;
  int to;
};

void find_changed(void* context) {
  ChangedRange& r = *static_cast<ChangedRange*>(context);
  int from = 0, to = r.length;
  // Whole blocks first (memcmp is vectorised), then words, then bytes.
  while (from + 64 <= to && std::memcmp(r.now + from, r.staged + from, 64) == 0) from += 64;
  while (to - 64 >= from && std::memcmp(r.now + to - 64, r.staged + to - 64, 64) == 0) to -= 64;
  std::uint64_t a, b;
  for (; from + 8 <= to; from += 8) {
    std::memcpy(&a, r.now + from, 8);
    std::memcpy(&b, r.staged + from, 8);
    if (a != b) break;
  }
  while (from < to && r.now[from] == r.staged[from]) ++from;
  for (; to - 8 >= from; to -= 8) {
    std::memcpy(&a, r.now + to - 8, 8);
    std::memcpy(&b, r.staged + to - 8, 8);
    if (a != b) break;
  }
  while (to > from && r.now[to - 1] == r.staged[to - 1]) --to;
  r.from = from;
  r.to = to;
}

constexpr std::int64_t kMapStep = 1 << 20;
constexpr std::int64_t kMapAhead = std::int64_t{1} << 30;

// Maps the key file far enough for `size` bytes: twice that, at least
// 1 GiB.  The pages past the file's end are address space only; they become
// the file's as it grows, so a growing file is read through one mapping.
// When the file outgrows it, the mapping is extended in place where the
// address space behind it is free, else a longer one replaces it (the
// shorter stays until the entry goes: other threads may be reading it).
// Called with the table locked.
void map_key_file(KeyFileSlot* s, int key_fd, std::int64_t size) {
  const std::int64_t length =
      (std::max(2 * size, kMapAhead) + kMapStep - 1) / kMapStep * kMapStep;
  if (s->key_map != nullptr &&
      platform::extend_mapping(s->key_map, static_cast<std::size_t>(s->key_mapped), key_fd,
                               static_cast<std::size_t>(length))) {
    s->key_mapped = length;
    return;
  }
  if (s->retired_count == static_cast<int>(sizeof s->retired / sizeof s->retired[0])) {
    s->mappable = false;  // out of room for retired mappings: positioned reads
    return;
  }
  void* map = platform::map_shared(key_fd, static_cast<std::size_t>(length), false);
  if (map == nullptr) {
    s->mappable = false;  // a descriptor without read access, or no room
    return;
  }
  if (s->key_map != nullptr) s->retired[s->retired_count++] = {s->key_map, s->key_mapped};
  s->key_map = static_cast<const unsigned char*>(map);
  s->key_mapped = length;
}

// The runtime closes a descriptor of a key file: an entry nobody is using
// lets go of its mappings and of the file itself (a later use makes it anew),
// and ends a hold of the change counter it had.
void on_close(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  for (KeyFileSlot& s : table) {
    if (s.pin >= 0 && s.device == device && s.inode == inode && unused(s)) release_slot(&s);
  }
}

}  // namespace

KeyFileUse::~KeyFileUse() {
  if (slot_ == nullptr) return;
  __atomic_fetch_sub(&slot_->uses, 1, __ATOMIC_RELEASE);
}

Result KeyFileUse::open(int key_fd, bool for_change, std::int64_t* key_size, bool create) {
  platform::FileIdentity id;
  if (!platform::file_identity(key_fd, &id)) {
    why_ = std::string("the key file's descriptor cannot be examined: ") + std::strerror(errno);
    return Result::kIoError;
  }
  *key_size = id.size;
  key_device_ = id.device;
  key_inode_ = id.inode;
  if (id.links > 1 && for_change) {
    why_ = "the key file has " + std::to_string(id.links) +
           " names (hard links): it is changed only through a single name, as each name would "
           "have a journal of its own; remove the other names";
    return Result::kManyNames;
  }
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  if (!observing_closes) {
    platform::set_close_observer(on_close);
    platform::set_unlock_observer(on_unlock);
    observing_closes = true;
  }
  KeyFileSlot* found = nullptr;
  for (KeyFileSlot& s : table) {
    if (s.pin >= 0 && s.inode == id.inode && s.device == id.device) {
      found = &s;
      break;
    }
  }
  // The key file's name when its entry was made: key files are renamed only
  // with their journal and while no process has them open.
  // (The entry's copy is referred to, not copied, on every operation.)
  std::string new_path;
  if (found == nullptr && id.links != 0) new_path = platform::descriptor_path(key_fd);
  const std::string& key_path = id.links == 0 || found == nullptr ? new_path : found->key_path;
  if (key_path.empty()) {
    if (!for_change) return Result::kOk;  // removed: read without a journal
    why_ = "the key file was removed or replaced while open (a change would be lost with it): "
           "open it again by name";
    return Result::kNoName;
  }
  if (found == nullptr) {
    Result r = open_slot(key_fd, id, key_path, &found, &why_);
    if (r != Result::kOk) return r;
  } else if (found->side >= 0 && !journal_checked_in_place(found, for_change)) {
    // The journal was removed or replaced: the one now beside the key file
    // counts.
    if (!release_journal(found)) {
      why_ = "the journal beside " + key_path + " was replaced while in use: try again";
      return Result::kNoJournal;
    }
  }
  if (found->side < 0) {
    Result r = open_journal(found, id, for_change && create, &why_);
    if (r != Result::kOk) return r;
  }
  key_birth_ = found->birth;
  JournalHeader* journal = static_cast<JournalHeader*>(found->map);
  if (id.links > 1 &&
      (journal == nullptr || !names(journal, KeyIdentity{id.device, id.inode, found->birth}))) {
    why_ = "the key file has " + std::to_string(id.links) + " names (hard links) and " +
           key_path + kJournalSuffix +
           " is not its journal: a change left unfinished beside another name would be missed; "
           "search it through the name it is changed by, and remove the other names";
    return Result::kManyNames;
  }
  if (for_change && found->side >= 0 && !found->writable) {
    why_ = "the journal " + key_path + kJournalSuffix +
           " may not be written by this account: changes to the key file need write access to "
           "both";
    return Result::kNoJournal;
  }
  if (found->mappable && found->key_mapped < id.size) map_key_file(found, key_fd, id.size);
  key_map_ = found->key_map;
  key_mapped_ = std::min(found->key_mapped, id.size);
  __atomic_fetch_add(&found->uses, 1, __ATOMIC_RELAXED);
  found->last_use = ++use_clock;
  slot_ = found;
  header_ = journal;
  shared_ = journal != nullptr;
  return Result::kOk;
}

unsigned char* KeyFileUse::data(int slot) const {
  return reinterpret_cast<unsigned char*>(header_) + kJournalDataOffset +
         static_cast<std::size_t>(slot) * kNodeSize;
}

bool KeyFileUse::sync() const {
  return !shared_ || platform::sync_mapping(header_, kJournalSize) == 0;
}

std::uint64_t KeyFileUse::checksum() const {
  const JournalHeader& h = *header_;
  Checksum sum;
  sum.add(&h.key_device, sizeof h.key_device);
  sum.add(&h.key_inode, sizeof h.key_inode);
  sum.add(&h.key_birth, sizeof h.key_birth);
  sum.add(&h.entry_count, sizeof h.entry_count);
  sum.add(h.entries, sizeof(JournalEntry) * h.entry_count);
  for (std::uint32_t i = 0; i < h.entry_count; ++i)
    sum.add(data(h.entries[i].slot), static_cast<std::size_t>(h.entries[i].length));
  return sum.value();
}

bool KeyFileUse::holds_change() const {
  if (header_ == nullptr) return false;
  const JournalHeader& h = *header_;
  if (load_state(header_) != kJournalCommitted ||
      !names(header_, KeyIdentity{key_device_, key_inode_, key_birth_}) ||
      h.entry_count > static_cast<std::uint32_t>(kKeyFileSlots))
    return false;
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const JournalEntry& e = h.entries[i];
    if (e.offset < 0 || e.length <= 0 || e.length > kNodeSize || e.slot < 0 ||
        e.slot >= kKeyFileSlots)
      return false;
  }
  return checksum() == h.checksum;
}

bool KeyFileUse::write_changes(int key_fd, const JournalEntry& e) const {
  const unsigned char* staged = data(e.slot);
  ChangedRange r{mapped(e.offset, e.length), staged, e.length, 0, e.length};
  if (r.now != nullptr &&
      !platform::guarded_run(r.now, static_cast<std::size_t>(e.length), find_changed, &r)) {
    r.from = 0;  // the file was cut short under the mapping: write it all
    r.to = e.length;
  }
  return r.from >= r.to || write_fully(key_fd, staged + r.from, r.to - r.from, e.offset + r.from);
}

Result KeyFileUse::apply(int key_fd, bool sync, std::int64_t* key_size) const {
  const JournalHeader& h = *header_;
  begin_writes_in_place(key_fd);
  bool written = false;
  for (int attempt = 0; attempt < 2 && !written; ++attempt) {
    written = true;
    for (std::uint32_t i = 0; i < h.entry_count && written; ++i) {
      const JournalEntry& e = h.entries[i];
      written = write_changes(key_fd, e);
    }
  }
  if (!written || (sync && platform::file_sync_data(key_fd) != 0)) return Result::kIoError;
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const JournalEntry& e = h.entries[i];
    mirror_write(e.offset, data(e.slot), e.length);
    if (e.offset + e.length > *key_size) *key_size = e.offset + e.length;
  }
  store_state(header_, kJournalIdle);
  ++header_->commits;
  return Result::kOk;
}

void KeyFileUse::clear() const { store_state(header_, kJournalIdle); }

const std::uint64_t* KeyFileUse::change_count() const {
  return shared_ ? counter_of(header_) : nullptr;
}

bool KeyFileUse::committed() const { return load_state(header_) == kJournalCommitted; }

void KeyFileUse::begin_writes_in_place(int key_fd) const {
  if (!shared_ || slot_ == nullptr) return;
  {
    std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
    if (slot_->odd_held && slot_->odd_pid != platform::current_process_id())
      release_counter(slot_);  // the parent's, before a fork: not this hold
    if (!slot_->odd_held) {
      // The write lock is held: no other writer touches the counter.  An
      // odd value is a killed writer's; this hold takes it over and its end
      // makes it even.
      std::uint64_t* c = counter_of(header_);
      const std::uint64_t v = __atomic_load_n(c, __ATOMIC_RELAXED);
      if (v % 2 == 0) __atomic_store_n(c, v + 1, __ATOMIC_RELAXED);
      slot_->odd_held = true;
      slot_->odd_fd = key_fd;
      slot_->odd_pid = platform::current_process_id();
      odd_slots.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Searches in other processes must see the odd value before any node
  // bytes change; the system call that writes them is no barrier.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void KeyFileUse::settle_change_count() const {
  if (!shared_ || slot_ == nullptr || !slot_->writable || committed()) return;
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  if (slot_->odd_held) return;  // this process's (or its parent's) hold, not a dead writer's
  std::uint64_t* c = counter_of(header_);
  std::uint64_t v = __atomic_load_n(c, __ATOMIC_ACQUIRE);
  if (v % 2 == 1)
    __atomic_compare_exchange_n(c, &v, v + 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// The hold is known by the descriptor that began it.  Were that descriptor
// closed behind the runtime and its number reused, the unlock of the other
// file would end the hold early: its changes so far are whole (each is
// written before it returns), and the next one makes the counter odd again.
void on_unlock(int fd) {
  if (odd_slots.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  for (KeyFileSlot& s : table) {
    if (s.odd_held && s.odd_fd == fd) release_counter(&s);
  }
}

void KeyFileUse::stamp_identity() const {
  stamp(header_, KeyIdentity{key_device_, key_inode_, key_birth_});
}

Result make_journal(int key_fd, std::string* why) {
  platform::FileIdentity id;
  const std::string key_path = platform::descriptor_path(key_fd);
  if (!platform::file_identity(key_fd, &id) || key_path.empty() || id.links != 1) {
    *why = "the key file has no single name to make its journal beside";
    return Result::kNoName;
  }
  const KeyIdentity identity{id.device, id.inode, platform::file_birth(key_fd)};
  const std::string path = key_path + kJournalSuffix;
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  if (platform::replace_side_file(path, id, kJournalSize, initialise_side_file, &identity) != 0) {
    *why = "the journal " + path + " cannot be made: " + std::strerror(errno);
    return Result::kNoJournal;
  }
  return Result::kOk;
}

bool sync_writes() {
  static const bool on = [] {
    const char* v = std::getenv("XOL_KEY_FILE_SYNC");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

}  // namespace xol::btree
