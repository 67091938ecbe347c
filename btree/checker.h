// The key-file checker: walks a whole key file and reports the first broken
// invariant.  Library-internal (the tools call it); never changes the file.
//
// Checked: bytes 0-3 name a node; every node's self_ref names its place;
// every reference is inside the file and not byte 0; no node is reached
// twice; keys ascend (equal keys allowed) within a node and lie between the
// separators above them; every node but the root holds 63 to 127 keys; all
// leaves lie at one depth; no walk is deeper than the operations accept.
// Keys stored more than once are no broken invariant of the tree (the
// library allows equal keys) and are reported apart.
// A change that a dead process committed but could not write out is read
// through its journal, or completed first when the caller asks.  A journal
// that is refused is reported on its own (`journal`), never as damage of the
// key file, which is checked without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xolsys.h"

namespace xol::btree {

// One depth of the tree: its nodes and the keys they hold.
struct LevelFill {
  std::int64_t nodes = 0;
  std::int64_t keys = 0;
};

// A key (id and start) that the tree holds more than once.
struct RepeatedKey {
  KeyRecord key{};
  std::int64_t count = 0;  // records with that key
};

struct KeyFileReport {
  bool ok = false;
  std::string problem;          // first broken invariant; empty when ok
  std::int64_t records = 0;     // keys in the tree
  std::int64_t nodes = 0;       // nodes reached from the root
  int levels = 0;               // depth of the leaves, the root counting 1
  bool recovered = false;       // a dead process's change was completed
  bool pending = false;         // one was read through the journal
  std::int64_t file_size = 0;   // bytes, with a change read through the journal
  std::vector<LevelFill> fill;  // per depth, the root first
  // Keys stored more than once, in key order: the first kRepeatsListed of
  // them, and how many there are in all.
  std::vector<RepeatedKey> repeats;
  std::int64_t repeated_keys = 0;
  // Why the journal was refused (not trusted, unreadable, the key file has
  // several names): whose it is and what to do.  The key file itself was
  // checked without it, so a change it may hold is not seen.  Empty when the
  // journal was usable or there is none.
  std::string journal;
};

constexpr std::size_t kRepeatsListed = 20;

// Checks the key file open on fd (read access is enough).  With `records`,
// also returns every record in key order.  With `recover` (the file open for
// writing and the caller holding its write lock), first completes a change
// a dead process left.  Takes no lock: the caller holds a read lock at least
// when other processes may change the file.
KeyFileReport check_key_file(int fd, std::vector<KeyRecord>* records = nullptr,
                             bool recover = false);

}  // namespace xol::btree
