// The writer's side of the change counter, the seqlock that lets searches
// walk a key file's nodes without a lock (btree/README.md).  A writer makes
// the counter odd before its first write in place under a hold of the write
// lock and even when the hold ends; searches keep a walk only when the
// counter was even and unchanged across it.
#pragma once

#include "btree/table_entry.h"

namespace xol::btree {

// Ends this process's hold of the entry's counter, if it has one: the
// counter goes from the odd value to the next even one, unless someone made
// it even already, and searches waiting for it are woken.  Called with the
// table locked.
void release_counter(TableEntry* s);

// Called before the runtime releases a lock of fd: a hold of the write lock
// under which nodes were written in place ends, and its counter turns even.
void on_unlock(int fd);

}  // namespace xol::btree
