// The outcome of a key-file operation.
#pragma once

namespace xol::btree {

// Why a key-file operation failed; collapses to the design's codes at the
// exported functions.
enum class Result {
  kOk,
  kNotFound,         // no record with that key: a delete or update returns 1
  kIoError,          // a read or write of the key file failed
  kDamaged,          // a node that cannot be part of a sound tree
  kNoJournal,        // the side file cannot be made, opened, read or trusted
  kTooLarge,         // a change touching more nodes than a journal holds
  kNoName,           // the key file was removed or replaced: reopen it by name
  kManyNames,        // the key file has more than one name (a hard link, a mount)
  kStaleDescriptor,  // the descriptor was closed or replaced behind the runtime
};

}  // namespace xol::btree
