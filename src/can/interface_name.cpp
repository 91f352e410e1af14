#include "can/interface_name.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

#include "host_link/protocol/utf8.hpp"

namespace brisolt::can {

namespace {

struct CodePointRange {
  char32_t low;
  char32_t high;
};

// Letters and digits in the Unicode sense, from the Unicode character
// database at build time: general category L*, or numeric type Decimal or
// Digit ("²" counts; combining marks do not). No locale is consulted.
constexpr CodePointRange LETTERS_AND_DIGITS[] = {
#include "alnum_ranges.inc"
};

bool letter_or_digit(char32_t c) {
  const auto* end = std::end(LETTERS_AND_DIGITS);
  const auto* it = std::upper_bound(std::begin(LETTERS_AND_DIGITS), end, c,
                                    [](char32_t value, const CodePointRange& r) { return value < r.low; });
  return it != std::begin(LETTERS_AND_DIGITS) && c <= std::prev(it)->high;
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
