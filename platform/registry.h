// The registry store: one text file (path from XOL_REGISTRY_FILE) holding keys
// "HKEY_LOCAL_MACHINE\Software\..." and their string values.
#pragma once

#include <cstdint>

namespace xol::platform {

struct RegistryKey;

// Status values follow the Windows registry: 0 success, 2 not found.
constexpr long kRegistrySuccess = 0;
constexpr long kRegistryNotFound = 2;

// Opens a key below HKEY_LOCAL_MACHINE ("Software\Corvane\...").
long registry_open_key(const char* subkey, RegistryKey** key);
// Copies the string value (NUL-terminated) into data; *size is the capacity
// on entry and the bytes stored, NUL included, on return.
long registry_query_value(RegistryKey* key, const char* value_name, char* data,
                          std::uint32_t* size);
void registry_close_key(RegistryKey* key);

}  // namespace xol::platform
