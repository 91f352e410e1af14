#include "can/interface_name.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <locale.h>
#include <wctype.h>

namespace brisolt::can {

namespace {

// One code point from the front of `text`, consumed; nothing when the text
// does not start with a well-formed UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<char32_t> take_code_point(std::string_view& text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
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
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

// The Unicode character classes, independent of the process locale (the
// bridge runs in the C locale). Without a UTF-8 classification table on the
// system only ASCII letters and digits count, so the rule never widens.
locale_t unicode_classes() {
  static const locale_t classes = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return classes;
}

bool letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const locale_t classes = unicode_classes();
  return classes != nullptr && ::iswalnum_l(static_cast<wint_t>(c), classes) != 0;
}

}  // namespace

bool interface_name_passes(std::string_view name) {
  if (name.empty()) return false;
  size_t characters = 0;
  size_t kept = 0;
  while (!name.empty()) {
    const auto c = take_code_point(name);
    if (!c || ++characters > INTERFACE_NAME_LIMIT) return false;
    if (*c == U'-' || *c == U'_') continue;
    if (!letter_or_digit(*c)) return false;
    ++kept;
  }
  return kept > 0;
}

void require_interface_name(std::string_view name) {
  if (!interface_name_passes(name)) throw std::runtime_error(std::string(INTERFACE_NAME_REQUIRED));
}

}  // namespace brisolt::can
