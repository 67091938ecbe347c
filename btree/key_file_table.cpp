// The process's table of key files: its entries, their mappings, and the
// ways in, through a bound descriptor and the long way.
#include "btree/key_file_table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "btree/change_counter.h"
#include "btree/descriptor_binding.h"
#include "btree/journal_file.h"
#include "btree/table_entry.h"
#include "btree/writer_queue.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_mapping.h"
#include "platform/mapped_read.h"
#include "platform/side_file.h"

namespace xol::btree {

platform::ForkSafeMutex key_file_table_mutex;
TableEntry key_file_table[kKeyFileTableSize];

namespace {

auto& table_mutex = key_file_table_mutex;
auto& table = key_file_table;
std::uint64_t use_clock = 0;

bool observing = false;

// Lets go of the slot's journal; kept mapped until the slot goes when other
// threads are using the slot.  False when it cannot be let go of yet.
bool release_journal(TableEntry* s) {
  release_counter(s);
  turn_generation(s);  // bound operations find the journal anew
  constexpr int kRoom = sizeof s->retired_journals / sizeof s->retired_journals[0];
  if (slot_unused(*s) || s->map == nullptr) {
    close_journal(s->map, s->side);
  } else if (s->retired_journal_count < kRoom) {
    s->retired_journals[s->retired_journal_count++] = {s->map, s->side};
  } else {
    return false;
  }
  __atomic_store_n(&s->map, nullptr, __ATOMIC_RELEASE);
  s->side = -1;
  __atomic_store_n(&s->writable, false, __ATOMIC_RELAXED);
  return true;
}

void release_slot(TableEntry* s) {
  release_counter(s);
  close_journal(s->map, s->side);
  for (int i = 0; i < s->retired_journal_count; ++i)
    close_journal(s->retired_journals[i].map, s->retired_journals[i].side);
  platform::unmap(const_cast<unsigned char*>(s->key_map), static_cast<std::size_t>(s->key_mapped));
  for (int i = 0; i < s->retired_count; ++i)
    platform::unmap(const_cast<void*>(s->retired[i].map),
                    static_cast<std::size_t>(s->retired[i].length));
  if (s->pin >= 0) platform::close_descriptor(s->pin);
  const std::uint32_t generation = s->generation;
  *s = TableEntry{};
  s->generation = generation;
}

// Lets go of an entry nobody uses: its generation turns first, so a bound
// operation either sees the new one or is seen in `uses`.  Called with the
// table locked.
bool retire_if_unused(TableEntry* s) {
  if (!slot_unused(*s)) return false;
  turn_generation(s);
  if (!slot_unused(*s)) return false;
  release_slot(s);
  return true;
}

// The slot to fill: a free one, or the one unused longest.  Entries of key
// files removed since go first.  Called with the table locked.
TableEntry* free_slot() {
  for (TableEntry& s : table) {
    platform::FileIdentity pinned;
    if (s.pin >= 0 && slot_unused(s) &&
        (!platform::file_identity(s.pin, &pinned) || pinned.links == 0))
      retire_if_unused(&s);
  }
  TableEntry* best = nullptr;
  for (TableEntry& s : table) {
    if (s.pin < 0) return &s;
    if (slot_unused(s) && (best == nullptr || s.last_use < best->last_use)) best = &s;
  }
  return best != nullptr && retire_if_unused(best) ? best : nullptr;
}

// Fills a slot for the key file: its pin and identity; the journal comes
// later (open_journal).  Called with the table locked.
Result open_slot(int key_fd, const platform::FileIdentity& id, const std::string& key_path,
                 TableEntry** out, std::string* why) {
  TableEntry s;
  s.device = id.device;
  s.inode = id.inode;
  s.key_path = key_path;
  s.mappable = platform::mapping_is_coherent(key_fd);
  s.pin = platform::pin_file(key_fd);
  s.birth = s.pin >= 0 ? platform::file_birth(s.pin) : 0;
  TableEntry* slot = s.pin >= 0 ? free_slot() : nullptr;
  if (slot == nullptr) {
    *why = s.pin < 0 ? "the key file cannot be held open: " + std::string(std::strerror(errno))
                     : "more key files are in use at once than this process keeps";
    release_slot(&s);
    return Result::kIoError;
  }
  s.generation = slot->generation;
  *slot = std::move(s);
  *out = slot;
  return Result::kOk;
}

constexpr std::int64_t kMapStep = 1 << 20;
constexpr std::int64_t kMapAhead = std::int64_t{1} << 30;

// Maps the key file far enough for `size` bytes: twice that, at least
// 1 GiB.  The pages past the file's end are address space only; they become
// the file's as it grows, so a growing file is read through one mapping.
// When the file outgrows it, the mapping is extended in place where the
// address space behind it is free, else a longer one replaces it (the
// shorter stays until the entry goes: other threads may be reading it).
// The new mapping is published before its length, so a bound operation
// that sees the length sees a mapping that long.  Called with the table
// locked.
void map_key_file(TableEntry* s, int key_fd, std::int64_t size) {
  const std::int64_t length = (std::max(2 * size, kMapAhead) + kMapStep - 1) / kMapStep * kMapStep;
  if (s->key_map != nullptr &&
      platform::extend_mapping(s->key_map, static_cast<std::size_t>(s->key_mapped), key_fd,
                               static_cast<std::size_t>(length))) {
    __atomic_store_n(&s->key_mapped, length, __ATOMIC_RELEASE);
    return;
  }
  if (s->retired_count == static_cast<int>(sizeof s->retired / sizeof s->retired[0])) {
    __atomic_store_n(&s->mappable, false, __ATOMIC_RELAXED);  // positioned reads from now on
    return;
  }
  void* map = platform::map_shared(key_fd, static_cast<std::size_t>(length), false);
  if (map == nullptr) {
    __atomic_store_n(&s->mappable, false, __ATOMIC_RELAXED);  // no read access, or no room
    return;
  }
  if (s->key_map != nullptr) s->retired[s->retired_count++] = {s->key_map, s->key_mapped};
  __atomic_store_n(&s->key_map, static_cast<const unsigned char*>(map), __ATOMIC_RELEASE);
  __atomic_store_n(&s->key_mapped, length, __ATOMIC_RELEASE);
}

// The runtime closes a descriptor of a key file: an entry nobody is using
// lets go of its mappings and of the file itself (a later use makes it anew),
// and ends a hold of the change counter it had.
void on_close(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  for (TableEntry& s : table) {
    if (s.pin >= 0 && s.device == device && s.inode == inode) retire_if_unused(&s);
  }
}

void observe_runtime() {
  if (observing) return;
  platform::set_close_observer(on_close);
  platform::set_descriptor_observer(unbind_descriptor);
  follow_locks(on_unlock);
  observing = true;
}

std::string many_names(const platform::FileIdentity& id) {
  if (id.mount_root)
    return "the key file is mounted at this name by itself (a bind mount of the file): each "
           "name of a key file would have a journal of its own; mount the folder that holds "
           "it instead";
  return "the key file has " + std::to_string(id.links) +
         " names (hard links): it is changed only through a single name, as each name would "
         "have a journal of its own; remove the other names";
}

}  // namespace

KeyFileHandle::~KeyFileHandle() {
  if (slot_ == nullptr) return;
  __atomic_fetch_sub(&slot_->uses, 1, __ATOMIC_RELEASE);
}

std::string KeyFileHandle::journal_path() const {
  return (slot_ != nullptr ? slot_->key_path : std::string()) + kJournalSuffix;
}

void KeyFileHandle::use_slot(TableEntry* slot, std::int64_t size) {
  slot_ = slot;
  key_device_ = slot->device;
  key_inode_ = slot->inode;
  key_birth_ = slot->birth;
  key_size_ = size;
  header_ = static_cast<JournalHeader*>(__atomic_load_n(&slot->map, __ATOMIC_ACQUIRE));
  writable_ = header_ != nullptr && __atomic_load_n(&slot->writable, __ATOMIC_RELAXED);
  const std::int64_t mapped = __atomic_load_n(&slot->key_mapped, __ATOMIC_ACQUIRE);
  key_map_ = __atomic_load_n(&slot->key_map, __ATOMIC_ACQUIRE);
  key_mapped_ = std::min(mapped, size);
}

// The way in through a bound descriptor: no system call, but for the first
// change of a hold of the write lock, which asks for the key file's identity
// (once per hold) and takes the size from it.  False sends the operation the
// long way (nothing is held then).
bool KeyFileHandle::open_bound(int key_fd, bool for_change, std::int64_t* key_size) {
  const Hold hold = for_change ? hold_of(key_fd) : Hold::kNone;
  if (for_change && hold != Hold::kChecked && hold != Hold::kExclusive) return false;
  TableEntry* s = acquire_bound(key_fd);
  if (s == nullptr) return false;
  JournalHeader* h = static_cast<JournalHeader*>(__atomic_load_n(&s->map, __ATOMIC_ACQUIRE));
  bool fits = h != nullptr && !recheck_due(*s, platform::counter_now()) &&
              (!for_change || __atomic_load_n(&s->writable, __ATOMIC_RELAXED));
  // The first change of the hold: the file the descriptor names must still
  // be the entry's, with one name; anything else goes the long way, which
  // says why.
  const bool first_of_hold = for_change && hold == Hold::kExclusive;
  platform::FileIdentity id;
  if (fits && first_of_hold)
    fits = platform::file_identity(key_fd, &id) && id.device == s->device && id.inode == s->inode &&
           id.links == 1 && !id.mount_root;
  std::int64_t size = 0;
  if (fits) {
    // The size the last change left (changes under this hold keep it
    // exact); a file grown past the mapping is mapped anew the long way.
    size = first_of_hold
               ? id.size
               : static_cast<std::int64_t>(__atomic_load_n(&h->key_size, __ATOMIC_ACQUIRE));
    fits = size >= 0 && (!__atomic_load_n(&s->mappable, __ATOMIC_RELAXED) ||
                         size <= __atomic_load_n(&s->key_mapped, __ATOMIC_ACQUIRE));
  }
  if (fits && !first_of_hold && check_descriptors()) {
    if (!platform::file_identity(key_fd, &id) || id.device != s->device || id.inode != s->inode) {
      __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
      why_ = "descriptor " + std::to_string(key_fd) + " was bound to the key file " + s->key_path +
             " and now names another file: it was closed or replaced behind the runtime "
             "(close, dup2); open key files with vyr_openf and close them with vyr_closef";
      return true;
    }
  }
  if (!fits) {
    __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
    return false;
  }
  if (first_of_hold) {
    // Under the write lock the size is exact: the rest of the hold takes it
    // from here.
    __atomic_store_n(&h->key_size, static_cast<std::uint64_t>(size), __ATOMIC_RELEASE);
    set_hold(key_fd, Hold::kChecked);
  }
  use_slot(s, size);
  *key_size = size;
  return true;
}

Result KeyFileHandle::open(int key_fd, bool for_change, std::int64_t* key_size, bool create,
                           bool bound) {
  if (bound && open_bound(key_fd, for_change, key_size))
    return slot_ != nullptr ? Result::kOk : Result::kStaleDescriptor;
  platform::FileIdentity id;
  if (!platform::file_identity(key_fd, &id)) {
    why_ = std::string("the key file's descriptor cannot be examined: ") + std::strerror(errno);
    return Result::kIoError;
  }
  *key_size = id.size;
  key_device_ = id.device;
  key_inode_ = id.inode;
  key_size_ = id.size;
  if ((id.links > 1 || id.mount_root) && for_change) {
    why_ = many_names(id);
    return Result::kManyNames;
  }
  std::lock_guard<platform::ForkSafeMutex> guard(table_mutex);
  observe_runtime();
  TableEntry* found = nullptr;
  for (TableEntry& s : table) {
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
    why_ =
        "the key file was removed or replaced while open (a change would be lost with it): "
        "open it again by name";
    return Result::kNoName;
  }
  if (found == nullptr) {
    Result r = open_slot(key_fd, id, key_path, &found, &why_);
    if (r != Result::kOk) return r;
  } else if (found->side >= 0 && !journal_checked_in_place(found)) {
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
    found->journal_checked = platform::counter_now();
  }
  key_birth_ = found->birth;
  JournalHeader* journal = static_cast<JournalHeader*>(found->map);
  if ((id.links > 1 || id.mount_root) &&
      (id.mount_root || journal == nullptr ||
       !names(journal, KeyIdentity{id.device, id.inode, found->birth}))) {
    why_ = id.mount_root ? many_names(id)
                         : "the key file has " + std::to_string(id.links) +
                               " names (hard links) and " + key_path + kJournalSuffix +
                               " is not its journal: a change left unfinished beside another name "
                               "would be missed; search it through the name it is changed by, and "
                               "remove the other names";
    return Result::kManyNames;
  }
  if (for_change && found->side >= 0 && !found->writable) {
    // (An idle one was made anew above, when the change may make journals.)
    why_ = "the journal " + key_path + kJournalSuffix +
           (journal->state == kJournalCommitted
                ? " holds a committed change and may not be written by this account: a change "
                  "by its owner or root completes it; or give the journal the key file's owner, "
                  "group and mode less write for others"
                : " may not be written by this account: changes to the key file need write "
                  "access to both");
    return Result::kNoJournal;
  }
  if (found->mappable && found->key_mapped < id.size) map_key_file(found, key_fd, id.size);
  __atomic_fetch_add(&found->uses, 1, __ATOMIC_SEQ_CST);
  found->last_use = ++use_clock;
  use_slot(found, id.size);
  const bool cut_short = journal != nullptr && id.size < static_cast<std::int64_t>(__atomic_load_n(
                                                             &journal->key_size, __ATOMIC_ACQUIRE));
  if (journal != nullptr && !for_change && cut_short) {
    // Shorter than the last change left it: cut short behind the writers.
    // Searches go the long way until a writer's next hold takes the size.
    unbind_descriptor(key_fd);
  } else if (journal != nullptr) {
    bind_descriptor(key_fd, found);
    if (for_change && found->writable) {
      // Under the write lock the size is exact: the way in through the
      // binding takes it from here for the rest of the hold.
      __atomic_store_n(&journal->key_size, static_cast<std::uint64_t>(id.size), __ATOMIC_RELEASE);
      if (hold_of(key_fd) == Hold::kExclusive) set_hold(key_fd, Hold::kChecked);
    }
  }
  return Result::kOk;
}

bool KeyFileHandle::sync() const {
  return !has_journal() || platform::sync_mapping(header_, kJournalSize) == 0;
}

bool KeyFileHandle::holds_counter() const {
  return slot_ != nullptr && xol::btree::holds_counter(slot_);
}

void KeyFileHandle::settle_change_count() const {
  if (has_journal() && slot_ != nullptr && writable_ && !committed())
    xol::btree::settle_change_count(slot_, header_);
}

void KeyFileHandle::begin_writes_in_place(int key_fd) const {
  if (has_journal() && slot_ != nullptr) xol::btree::begin_writes_in_place(slot_, header_, key_fd);
}

void KeyFileHandle::stamp_identity() const {
  stamp(header_, KeyIdentity{key_device_, key_inode_, key_birth_});
}

}  // namespace xol::btree
