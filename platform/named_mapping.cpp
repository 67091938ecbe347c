// Placeholder until the named-object layer lands.
#include "platform/named_mapping.h"

namespace xol::platform {
NamedMapping* create_mapping(const char*, std::uint64_t, const SecurityDescriptor*, bool*) {
  return nullptr;
}
NamedMapping* open_mapping(const char*) { return nullptr; }
void close_mapping(NamedMapping*) {}
void* map_view(NamedMapping*, std::uint64_t, std::size_t) { return nullptr; }
bool unmap_view(void*, std::size_t) { return false; }
}  // namespace xol::platform
