// Finding, opening and making the journal beside a key file.
#include "btree/journal_file.h"

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/file_mapping.h"
#include "platform/side_file.h"
#include "platform/sleep.h"

namespace xol::btree {
namespace {

// Whether the journal the slot holds is still the one at the key file's name:
// not removed, replaced (by a rename over it) or moved away since.
bool journal_in_place(const TableEntry& s) {
  platform::FileIdentity own, named;
  return platform::file_identity(s.side, &own) && own.links == 1 &&
         platform::path_identity(s.key_path + kJournalSuffix, &named) &&
         named.device == own.device && named.inode == own.inode;
}

std::string no_journal_version(const std::string& path) {
  return "the journal " + path +
         " is not a journal this version writes: if no process is changing the key file, move "
         "it away (the next change makes a new one)";
}

// Puts a new idle journal in place of the one at `path`, which holds
// nothing to complete but cannot serve (never written, of an earlier
// version, or not writable by this account).  Searches of other processes
// may still be looking at the old one's counter: they look for the name
// again within kJournalRecheck, and the change waits that long before it
// writes in place.  Called with the table locked, under the write lock.
bool remake_journal(const std::string& path, const platform::FileIdentity& like,
                    const KeyIdentity& identity, bool others_may_use_it) {
  if (platform::replace_side_file(path, like, kJournalSize, initialise_journal, &identity) != 0)
    return false;
  if (others_may_use_it)
    platform::sleep_microseconds(2 * kJournalRecheck * 1000000 / platform::kCounterFrequency);
  return true;
}

}  // namespace

JournalKind journal_kind(const JournalHeader* h) {
  if (std::memcmp(h->magic, kJournalMagic, sizeof h->magic) == 0) {
    if (h->version == kJournalVersion && h->capacity == kKeyFileSlots) return JournalKind::kOurs;
    if (h->version < kJournalVersion && h->state == kJournalIdle) return JournalKind::kOlderIdle;
    return JournalKind::kForeign;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(h);
  for (std::size_t i = 0; i < 4096; ++i)
    if (bytes[i] != 0) return JournalKind::kForeign;
  return JournalKind::kBlank;
}

void initialise_journal(void* mapping, std::size_t, const void* context) {
  JournalHeader* h = static_cast<JournalHeader*>(mapping);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, kJournalMagic, sizeof h->magic);
  h->version = kJournalVersion;
  h->capacity = kKeyFileSlots;
  h->state = kJournalIdle;
  stamp(h, *static_cast<const KeyIdentity*>(context));
}

void stamp(JournalHeader* h, const KeyIdentity& id) {
  h->key_device = id.device;
  h->key_inode = id.inode;
  h->key_birth = id.birth;
}

bool names(const JournalHeader* h, const KeyIdentity& id) {
  return h->key_device == id.device && h->key_inode == id.inode && h->key_birth == id.birth;
}

void close_journal(void* map, int side) {
  platform::unmap(map, kJournalSize);
  if (side >= 0) platform::close_descriptor(side);
}

bool journal_checked_in_place(TableEntry* s) {
  const std::int64_t now = platform::counter_now();
  if (!recheck_due(*s, now)) return true;
  if (!journal_in_place(*s)) return false;
  __atomic_store_n(&s->journal_checked, now, __ATOMIC_RELAXED);
  return true;
}

Result open_journal(TableEntry* s, const platform::FileIdentity& like, bool create,
                    std::string* why) {
  const std::string path = s->key_path + kJournalSuffix;
  const KeyIdentity identity{s->device, s->inode, s->birth};
  for (int attempt = 0;; ++attempt) {
    bool writable = true;
    int side = platform::open_side_file(path, true, create, like, kJournalSize, initialise_journal,
                                        &identity, why);
    if (side < 0 && (errno == EACCES || errno == EROFS)) {
      writable = false;
      why->clear();
      side =
          platform::open_side_file(path, false, false, like, kJournalSize, nullptr, nullptr, why);
    }
    if (side < 0) {
      if (errno == ENOENT && !create) return Result::kOk;
      if (why->empty()) *why = "the journal " + path + " cannot be opened: " + std::strerror(errno);
      return Result::kNoJournal;
    }
    void* map = platform::map_shared(side, kJournalSize, writable);
    if (map == nullptr) {
      *why = "the journal " + path + " cannot be mapped: " + std::strerror(errno);
      platform::close_descriptor(side);
      return Result::kNoJournal;
    }
    const JournalHeader* h = static_cast<const JournalHeader*>(map);
    const JournalKind kind = journal_kind(h);
    const bool idle = kind != JournalKind::kOurs || h->state == kJournalIdle;
    // A change may not write it, but there is nothing in it to complete: a
    // new one is made as every journal is (the key file's group and mode).
    const bool remake = create && attempt == 0 &&
                        (kind == JournalKind::kBlank || kind == JournalKind::kOlderIdle ||
                         (kind == JournalKind::kOurs && !writable && idle));
    if (kind == JournalKind::kOurs && !remake) {
      s->side = side;
      __atomic_store_n(&s->writable, writable, __ATOMIC_RELAXED);
      __atomic_store_n(&s->map, map, __ATOMIC_RELEASE);
      return Result::kOk;
    }
    platform::unmap(map, kJournalSize);
    platform::close_descriptor(side);
    if (remake) {
      if (!remake_journal(path, like, identity, kind == JournalKind::kOurs)) {
        *why = "the journal " + path + " cannot be made anew: " + std::strerror(errno);
        return Result::kNoJournal;
      }
      continue;
    }
    if (kind == JournalKind::kBlank && !create) return Result::kOk;  // as if there were none
    *why = no_journal_version(path);
    return Result::kNoJournal;
  }
}

}  // namespace xol::btree
