// Every write of a change, copied into the key-file copy of a running
// backup.
#pragma once

#include <cstdint>

namespace xol::btree {

// The mirror step: copies a complete write into the key-file copy of a
// running backup when the hook and the repository's backup state say so.
void mirror_write(std::int64_t offset, const void* data, int count);

}  // namespace xol::btree
