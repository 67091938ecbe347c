// The writer's side of the change counter, the seqlock that lets searches
// walk a key file's nodes without a lock (btree/README.md).  A writer makes
// the counter odd before its first write in place under a hold of the write
// lock and even when the hold ends; searches keep a walk only when the
// counter was even and unchanged across it.
#pragma once

#include "btree/journal_format.h"
#include "btree/table_entry.h"

namespace xol::btree {

// Ends this process's hold of the entry's counter, if it has one: the
// counter goes from the odd value to the next even one, unless someone made
// it even already, and searches waiting for it are woken.  Called with the
// table locked.
void release_counter(TableEntry* s);

// Whether this process holds the entry's counter odd (a hold of its own).
bool holds_counter(const TableEntry* s);

// Makes the counter odd before the first write in place under this hold of
// key_fd's write lock (a full fence follows), unless it already is; lets
// searches counted waiting through first.  Called under the write lock.
void begin_writes_in_place(TableEntry* s, JournalHeader* h, int key_fd);

// Under the read lock, with no change committed: evens a counter a killed
// writer left odd.
void settle_change_count(TableEntry* s, JournalHeader* h);

// Called before the runtime releases a lock of fd: a hold of the write lock
// under which nodes were written in place ends, and its counter turns even.
void on_unlock(int fd);

}  // namespace xol::btree
