// The registry store: a text file named by XOL_REGISTRY_FILE.
//
//   # comment lines begin with '#' or ';'; blank lines are ignored
//   [HKEY_LOCAL_MACHINE\Software\Corvane\Talaxis\5.0\HIST]
//   "GroupID"="7"
//
// A key line names the full key in brackets; the value lines below it, up to
// the next key line, are its string values: a quoted name, '=', a quoted
// text.  Inside quotes a backslash takes the next character literally ("\\"
// is one backslash, "\"" a quote).  Key and value names compare without
// regard to case, as on Windows; a key that appears twice gets the values of
// both sections (a later one wins).  Lines that fit none of these forms are
// ignored.  Without the setting, or when the file cannot be read, no key
// exists.
#include "platform/registry.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <string_view>

namespace xol::platform {

struct RegistryKey {
  std::map<std::string, std::string> values;  // lower-case name -> text
};

namespace {

constexpr long kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr long kMoreData = 234;         // ERROR_MORE_DATA
constexpr long kOutOfMemory = 14;       // ERROR_OUTOFMEMORY
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE\\";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Reads a quoted text at the start of `text`; false when there is none.
bool take_quoted(std::string_view& text, std::string& out) {
  if (text.empty() || text.front() != '"') return false;
  out.clear();
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

// Parses one value line into name and data.
bool parse_value(std::string_view line, std::string& name, std::string& data) {
  if (!take_quoted(line, name)) return false;
  line = trim(line);
  if (line.empty() || line.front() != '=') return false;
  line = trim(line.substr(1));
  if (!take_quoted(line, data)) return false;
  return trim(line).empty();
}

// Collects the values of the key `wanted` (lower case, full name).
bool load_key(const std::string& wanted, RegistryKey& key) {
  const char* file_name = std::getenv("XOL_REGISTRY_FILE");
  if (file_name == nullptr || *file_name == '\0') return false;
  std::ifstream file(file_name);
  if (!file) return false;
  bool found = false;
  bool inside = false;
  std::string raw;
  std::string name;
  std::string data;
  while (std::getline(file, raw)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inside = line.back() == ']' && lower(trim(line.substr(1, line.size() - 2))) == wanted;
      found = found || inside;
      continue;
    }
    if (inside && parse_value(line, name, data)) key.values[lower(name)] = data;
  }
  return found;
}

}  // namespace

long registry_open_key(const char* subkey, RegistryKey** key) {
  if (key == nullptr) return kInvalidParameter;
  *key = nullptr;
  if (subkey == nullptr) return kInvalidParameter;
  try {
    std::string wanted = lower(kRoot) + lower(trim(subkey));
    while (!wanted.empty() && wanted.back() == '\\') wanted.pop_back();
    auto* opened = new RegistryKey;
    if (!load_key(wanted, *opened)) {
      delete opened;
      return kRegistryNotFound;
    }
    *key = opened;
    return kRegistrySuccess;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

long registry_query_value(RegistryKey* key, const char* value_name, char* data,
                          std::uint32_t* size) {
  if (key == nullptr || size == nullptr) return kInvalidParameter;
  try {
    auto it = key->values.find(lower(value_name ? value_name : ""));
    if (it == key->values.end()) return kRegistryNotFound;
    std::size_t needed = it->second.size() + 1;
    if (data == nullptr || *size < needed) {
      *size = static_cast<std::uint32_t>(needed);
      return data == nullptr ? kRegistrySuccess : kMoreData;
    }
    std::memcpy(data, it->second.c_str(), needed);
    *size = static_cast<std::uint32_t>(needed);
    return kRegistrySuccess;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

void registry_close_key(RegistryKey* key) { delete key; }

}  // namespace xol::platform
