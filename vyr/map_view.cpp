// Views of named mappings.
#include "platform/named_mapping.h"
#include "vyr.h"

extern "C" void* TALXMapViewOfFileEx(void* mapping, int32_t access, uint32_t offset_high,
                                     uint32_t offset_low, uint32_t count) {
  (void)access;  // every view the historian maps is read-write
  if (mapping == nullptr) return nullptr;
  std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  return xol::platform::map_view(static_cast<xol::platform::NamedMapping*>(mapping), offset, count);
}
