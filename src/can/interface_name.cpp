#include "can/interface_name.hpp"

#include "host_link/utf8.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <locale.h>
#include <wctype.h>

namespace brisolt::can {

namespace {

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
    const auto c = host_link::take_code_point(name);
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
