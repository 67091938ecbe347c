// Printing catalogue texts that callers fill with one value.
//
// message.txt comes with the installation, so its texts are outside input.
// A text is used as a printf template only when its conversions are exactly
// the one value the caller supplies (one %s for a text, one %d or %i for a
// number, with optional flags, width and precision; "%%" is allowed
// anywhere).  Any other text (no conversion, two of them, "%n", "%s" where a
// number is given, a '*' width) is printed literally, with the value after
// it: "<text without its line end> <value>" and the line end again.
#pragma once

#include <cstdint>
#include <string>

namespace xol {

std::string format_catalogue_text(const char* text, const char* value);
std::string format_catalogue_text(const char* text, std::int32_t value);

// The same, written to standard output.
void print_catalogue_text(const char* text, const char* value);
void print_catalogue_text(const char* text, std::int32_t value);

}  // namespace xol
