/*
 * Trims and lower-cases text byte by byte, whatever the locale, for code that compares or parses
 * it.
 */
#include "host_link/protocol/ascii.hpp"

#include <algorithm>

namespace brisolt::host_link {

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, so both positions used below exist.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return lower;
}

}  // namespace brisolt::host_link
