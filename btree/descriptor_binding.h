// Descriptors bound to key-file entries, so that an operation through a
// descriptor it has met before asks the system nothing.
//
// A descriptor is bound from its first key-file call until the runtime
// closes it (vyr_closef) or opens a file onto its number again (vyr_openf);
// a forked child binds anew.  A descriptor closed or replaced behind the
// runtime (close, dup2 onto it) must not be given to the key-file functions
// before vyr_openf opens it again: its binding would still name the old
// file.  XOL_CHECK_DESCRIPTORS=1 checks the binding against the descriptor
// on every call (one statx), for a host hunting such a misuse.
//
// Holds of the write lock are followed too (the runtime's lock calls tell
// the table): a change checks the key file's identity once per hold, after
// the lock is taken.
#pragma once

#include <cstdint>

namespace xol::btree {

struct TableEntry;

// The entry fd is bound to, with its use count raised (the caller lowers
// it), or nullptr when fd is not bound (or bound before a fork, or to an
// entry since let go of).
TableEntry* acquire_bound(int fd);
// The entry fd is bound to in this process, or nullptr, with its use left
// as it is: for callers holding the table's mutex, under which no entry is
// let go of.
TableEntry* bound_entry(int fd);

// Binds fd to the entry; called with the table locked, by an operation that
// found the entry through fd's device and inode.
void bind_descriptor(int fd, const TableEntry* slot);
// fd no longer names the file it was bound to.
void unbind_descriptor(int fd);

// What the runtime's lock calls said of fd's lock.
enum class Hold : std::uint8_t {
  kNone,       // not locked through the runtime (or not known)
  kShared,     // read lock
  kExclusive,  // write lock, the key file's identity not checked yet
  kChecked,    // write lock, identity checked under it
};
Hold hold_of(int fd);
void set_hold(int fd, Hold hold);

// Whether XOL_CHECK_DESCRIPTORS=1 asks for every binding to be checked.
bool check_descriptors();

}  // namespace xol::btree
