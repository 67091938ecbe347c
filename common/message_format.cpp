#include "common/message_format.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace xol {
namespace {

// Skips a width or precision; widths beyond three digits are refused so that
// a text cannot ask for a gigabyte of padding.
bool skip_small_number(const char*& p) {
  int digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  return digits <= 3;
}

// True when text holds exactly one conversion, and it is one of `accepted`.
bool takes_one_value(const char* text, const char* accepted) {
  int conversions = 0;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ 0#", *p)) ++p;
    if (!skip_small_number(p)) return false;
    if (*p == '.' && !skip_small_number(++p)) return false;
    if (*p == '\0' || std::strchr(accepted, *p) == nullptr) return false;
    ++conversions;
  }
  return conversions == 1;
}

// "<text without its line end> <value>" followed by the line end again.
std::string literal_with_value(const char* text, const std::string& value) {
  std::string out(text);
  bool line_end = !out.empty() && out.back() == '\n';
  if (line_end) out.pop_back();
  out += ' ';
  out += value;
  if (line_end) out += '\n';
  return out;
}

template <typename Value>
std::string fill(const char* text, Value value) {
  int n = std::snprintf(nullptr, 0, text, value);
  if (n < 0) return std::string(text);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), text, value);
  out.pop_back();
  return out;
}

}  // namespace

// The format argument is checked above before it reaches snprintf.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

std::string format_catalogue_text(const char* text, const char* value) {
  if (text == nullptr) text = "";
  if (value == nullptr) value = "";
  if (!takes_one_value(text, "s")) return literal_with_value(text, value);
  return fill(text, value);
}

std::string format_catalogue_text(const char* text, std::int32_t value) {
  if (text == nullptr) text = "";
  if (!takes_one_value(text, "di")) return literal_with_value(text, std::to_string(value));
  return fill(text, static_cast<int>(value));
}

#pragma GCC diagnostic pop

void print_catalogue_text(const char* text, const char* value) {
  try {
    std::fputs(format_catalogue_text(text, value).c_str(), stdout);
  } catch (...) {  // no memory: the text alone, never as a template
    if (text) std::fputs(text, stdout);
  }
}

void print_catalogue_text(const char* text, std::int32_t value) {
  try {
    std::fputs(format_catalogue_text(text, value).c_str(), stdout);
  } catch (...) {
    if (text) std::fputs(text, stdout);
  }
}

}  // namespace xol
