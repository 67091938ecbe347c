// Named shared mappings with Windows lifetime rules: an object exists while a
// process holds a handle to it and is gone when the last holder closes it or
// dies.  Names are the system's own texts ("Global\XOLSharedMemory"); the part
// after "Global\" is placed inside the current instance namespace.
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
void* map_view(NamedMapping* mapping, std::uint64_t offset, std::size_t size);
bool unmap_view(void* view, std::size_t size);

}  // namespace xol::platform
