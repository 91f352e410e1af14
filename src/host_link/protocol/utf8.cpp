/*
 * Reads, counts and cuts UTF-8 text. Decoding validates each sequence in full, while counting and
 * cutting only look for bytes that are not continuation bytes, so they accept ill-formed text too.
 */
#include "host_link/protocol/utf8.hpp"

#include <cstdint>

namespace brisolt::host_link {

namespace {

// A byte that starts a code point: anything but a UTF-8 continuation byte.
bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::optional<char32_t> take_code_point(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this length; anything below it is an overlong form.
  char32_t minimum = 0;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum of 0x80, and is refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  // Reached only after every check, so a refusal leaves the text untouched.
  text.remove_prefix(length);
  return value;
}

size_t code_point_count(std::string_view utf8) {
  size_t count = 0;
  for (char c : utf8) count += starts_code_point(c) ? 1 : 0;
  return count;
}

std::string_view cut_code_points(std::string_view utf8, size_t limit) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (starts_code_point(utf8[i])) {
      // Cutting where the next code point starts keeps sequences whole: "aéb" with limit 2 is cut
      // at index 3.
      if (seen == limit) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

}  // namespace brisolt::host_link
