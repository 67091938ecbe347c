// The runtime's path texts at full length: the exported functions cut them to
// their 256-byte buffers, an open must see whether they would be cut.
#pragma once

#include <string>
#include <string_view>

namespace xol::vyr {

// `text` with its leading logical name expanded (vyr_get_logical, uncut).
std::string expand_logical(std::string_view text);
// `text` in native form (vyr_win_convert_path, uncut).
std::string native_form(std::string_view text);

}  // namespace xol::vyr
