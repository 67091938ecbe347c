// Named shared mappings with Windows lifetime rules: an object exists while a
// process holds a handle to it and is gone when the last holder closes it or
// dies.  Names are the system's own texts ("Global\XOLSharedMemory"); the part
// after "Global\" is placed inside the current instance namespace.
//
// How: every handle keeps its descriptor with a shared flock, and so does
// every view (a mapping keeps the open file description alive).  Create, open
// and close run under the instance lock.  An object whose exclusive flock can
// be taken without waiting has no holder left (its processes closed it or
// died): it is stale and is unlinked by whoever finds it.  A handle is
// self-describing, so the two copies of this layer (one in each library) can
// pass handles and views between them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xol::platform {

struct SecurityDescriptor;
struct NamedMapping;  // a handle; TALXMapViewOfFileEx maps views of it

// Creates the object of `size` bytes (zero-filled).  When the name exists,
// returns a handle to the existing object and sets *already_existed (the
// caller decides what that means).  nullptr on failure.
NamedMapping* create_mapping(const char* name, std::uint64_t size,
                             const SecurityDescriptor* security, bool* already_existed);
// nullptr when no live object has that name or access is refused.
NamedMapping* open_mapping(const char* name);
void close_mapping(NamedMapping* mapping);

// Read-write view of `size` bytes at `offset`; size 0 maps the whole object.
// nullptr when the range does not lie inside the object (a view past its end
// would fault on access).
void* map_view(NamedMapping* mapping, std::uint64_t offset, std::size_t size);
bool unmap_view(void* view, std::size_t size);

// Current size of the object in bytes (0 for a null handle).
std::uint64_t mapping_size(const NamedMapping* mapping);
// The POSIX name of the mapping ("/xol.<instance>.<name>").
const char* mapping_name(const NamedMapping* mapping);

// As create_mapping; when the object is new, `initialise` runs on a view of
// it before any other process can open it (an opener never sees a half-made
// object).  A false result of `initialise` removes the object and fails.
using MappingInitialiser = bool (*)(void* view, void* context);
NamedMapping* create_mapping_initialised(const char* name, std::uint64_t size,
                                         const SecurityDescriptor* security, bool* already_existed,
                                         MappingInitialiser initialise, void* context);

}  // namespace xol::platform
