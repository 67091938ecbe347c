// Finding a stored key itself, for the tools that keep keys unique.  The
// time search answers with the record that covers a time, and when records
// start where the previous one ends that is the previous record: it cannot
// tell whether a key is stored.  This is the descent by key order that
// update and delete make, writing nothing.
#pragma once

#include "xolsys.h"

namespace xol::btree {

// 1 when the key file open on fd holds a record with the id and start of
// `key` (the first one met is copied into *found when given), 0 when it
// holds none, -1 when the file cannot be read.  Reads through a committed
// change a dead process left.  Takes no lock: the caller holds one.
int find_stored_key(int fd, const KeyRecord& key, KeyRecord* found = nullptr);

}  // namespace xol::btree
