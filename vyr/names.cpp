// Logical names, the environment and the native form of paths.
//
// A logical name is the leading "$NAME" of a path, ended by '/', '\' or the
// end of the text.  It is defined by the environment variable NAME; the
// historian's own names have defaults so that nothing needs to be set:
//   $TALX_REPOSITORY_DAT   /var/lib/xolsys
//   $TALX_REPOSITORY_PATH  /var/lib/xolsys/arcs
//   $xol                   the installed data folder (share/xolsys)
// A variable set to the empty text counts as unset.  An unknown name with no
// variable is left in the text as it stands.
#include "vyr/names.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path_length.h"
#include "vyr.h"

#ifndef XOL_DEFAULT_HOME
#define XOL_DEFAULT_HOME "/usr/local/share/xolsys"
#endif

namespace {

const char* default_value(std::string_view name) {
  if (name == "TALX_REPOSITORY_DAT") return "/var/lib/xolsys";
  if (name == "TALX_REPOSITORY_PATH") return "/var/lib/xolsys/arcs";
  if (name == "xol") return XOL_DEFAULT_HOME;
  return nullptr;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

namespace xol::vyr {

std::string expand_logical(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::string(text);
  std::size_t end = 1;
  while (end < text.size() && !is_separator(text[end])) ++end;
  std::string name(text.substr(1, end - 1));
  // An empty value counts as unset: "$TALX_REPOSITORY_PATH\arc1\" must not
  // turn into "\arc1\", a folder at the file-system root.
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && *value == '\0') value = nullptr;
  if (value == nullptr) value = default_value(name);
  if (value == nullptr) return std::string(text);
  std::string_view head(value);
  std::string_view rest = text.substr(end);
  // "$xol/text/" with xol "/opt/x/" gives "/opt/x/text/", not "/opt/x//text/".
  if (!head.empty() && is_separator(head.back()) && !rest.empty()) head.remove_suffix(1);
  return std::string(head) + std::string(rest);
}

std::string native_form(std::string_view text) {
  std::string out;
  const char* share_root = std::getenv("XOL_SHARE_ROOT");
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\' && share_root && *share_root) {
    std::string_view root(share_root);
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    out = root;
    text.remove_prefix(1);  // keep one separator between root and host
  }
  for (char c : text) out += c == '\\' ? '/' : c;
  return out;
}

}  // namespace xol::vyr

extern "C" {

char* vyr_getenv(const char* name) { return name ? std::getenv(name) : nullptr; }

// An expansion longer than 255 characters is refused (the empty text, errno
// ENAMETOOLONG): its first 255 characters would name another file.
char* vyr_get_logical(const char* path) {
  thread_local char expanded[xol::platform::kPathMaxLength + 1];
  expanded[0] = '\0';
  if (path == nullptr) return expanded;
  xol::platform::put_path(expanded, xol::vyr::expand_logical(path));
  return expanded;
}

// Native form: backslashes become slashes.  A group-share path
// "\\host\share\..." names a network share; shares are mounted below the
// folder named by XOL_SHARE_ROOT, so it becomes "<root>/host/share/...".
// Without that setting it becomes "//host/share/...", which callers treat as
// a share they must not create folders for.  A native form longer than 255
// characters is refused like a long expansion: out empty, errno ENAMETOOLONG.
char* vyr_win_convert_path(const char* path, char* out) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  if (path == nullptr) return out;
  xol::platform::put_path(out, xol::vyr::native_form(path));
  return out;
}

}  // extern "C"
