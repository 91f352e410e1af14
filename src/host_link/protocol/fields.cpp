/*
 * Reads single members of a request as text, number, integer, flag or bytes. Each public function
 * looks the member up first and hands a present value, null included, to the converter for its
 * kind; the fallback serves only an absent one and is returned unconverted. Integers too large for
 * 64 bits arrive as their digits in a binary value, so the converters have to handle that form
 * beside the JSON number types.
 */
#include "host_link/protocol/fields.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "host_link/protocol/ascii.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/json_text.hpp"
#include "host_link/protocol/utf8.hpp"

namespace brisolt::host_link {

namespace {

// Conversion failures are always the general code: the field's name (say
// "timeoutSeconds") must not make a malformed request look like a device
// time-out.
[[noreturn]] void refuse(std::string_view key, std::string_view kind) {
  throw ClassifiedFailure("Request field \"" + std::string(key) + "\" must be " + std::string(kind) + ".", "");
}

// Consumes the view from the front one code point at a time; empty text passes.
bool is_unicode_text(std::string_view s) {
  while (!s.empty())
    if (!take_code_point(s)) return false;
  return true;
}

std::string_view trim(std::string_view s) { return trim_ascii(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits[.digits][(e|E)[+-]digits], at least one digit in the mantissa.
bool is_decimal_number(std::string_view s) {
  // Accepts "5.", ".5" and "-1e3"; refuses ".", "1e", "inf" and "0x10". strtod itself would take
  // the last two, so this check has to come before it.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

bool is_decimal_integer(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Empty text or a sign alone.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

const Request* find_field(const Request& request, std::string_view key) {
  // A request that is no object has no members, so every field of it counts as absent.
  if (!request.is_object()) return nullptr;
  const auto it = request.find(std::string(key));
  // The pointer leads into the request and holds only while the request lives unchanged.
  return it == request.end() ? nullptr : &*it;
}

// The value of an integer kept past the 64-bit range, as a number that was
// written in any other form is read.
double integer_value(std::string_view digits) { return std::strtod(std::string(digits).c_str(), nullptr); }

std::string to_text(const Request& value, std::string_view key) {
  if (value.is_string()) {
    // A lone surrogate escape parses, but is no character.
    if (!is_unicode_text(value.get_ref<const std::string&>())) refuse(key, "a text of Unicode characters");
    return value.get<std::string>();
  }
  // The kept digits go out as written, without passing through a double that would round them.
  if (const auto digits = integer_digits(value)) return std::string(*digits);
  // A literal such as 1e999 parses to infinity, which dump() would write as null.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) refuse(key, "a text or a finite number");
  if (value.is_number()) return value.dump();
  refuse(key, "a text");
}

double to_number(const Request& value, std::string_view key) {
  double result = 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) {
    result = value.get<double>();
  } else if (const auto digits = integer_digits(value)) {
    result = integer_value(*digits);
  } else if (value.is_string()) {
    const std::string text(trim(value.get_ref<const std::string&>()));
    // The whole trimmed text must match, since strtod would stop quietly at the first character it
    // can't use: "12abc" would read as 12.
    if (!is_decimal_number(text)) refuse(key, "a number");
    result = std::strtod(text.c_str(), nullptr);
  } else {
    refuse(key, "a number");
  }
  // Catches numbers beyond the double range in all three forms: a literal, kept digits, or a
  // string such as "1e999".
  if (!std::isfinite(result)) refuse(key, "a finite number");
  return result;
}

// Integers beyond the 64-bit range saturate at its ends, so that the field's
// own rule (a clamp, a range or an allowlist) decides about them.
int64_t to_integer(const Request& value, std::string_view key) {
  constexpr int64_t highest = std::numeric_limits<int64_t>::max();
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must precede the signed test, because is_number_integer() is also true for unsigned values and
  // reading those as int64_t would wrap. 9223372036854775808 takes this path and becomes
  // 9223372036854775807.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > uint64_t(highest) ? highest : int64_t(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  const auto digits = integer_digits(value);
  if (value.is_number_float() || digits) {
    // Truncation goes toward zero: 2.7 gives 2 and -2.7 gives -2.
    const double d = std::trunc(digits ? integer_value(*digits) : value.get<double>());
    if (!std::isfinite(d)) refuse(key, "a finite number");
    // 2^63 is the first double past the int64 range.
    if (d >= 9223372036854775808.0) return highest;
    // -2^63 itself is a valid int64_t and passes on to the cast. With both ends handled, the cast
    // stays in range; outside it the result would be undefined.
    if (d < -9223372036854775808.0) return lowest;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    const std::string text(trim(value.get_ref<const std::string&>()));
    // Stricter than for a JSON number: the string "2.0" is refused, while the number 2.0 gives 2.
    if (!is_decimal_integer(text)) refuse(key, "an integer");
    // strtoll saturates at the ends of the range, as wanted.
    return std::strtoll(text.c_str(), nullptr, 10);
  }
  refuse(key, "an integer");
}

// Decides by type and emptiness, never by what a string says: "false" and "0" are both true.
bool to_flag(const Request& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::binary:  // an integer past 64 bits: never zero
      return true;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace

std::string field_text(const Request& request, std::string_view key, std::string_view fallback) {
  const Request* value = find_field(request, key);
  return value ? to_text(*value, key) : std::string(fallback);
}

double field_number(const Request& request, std::string_view key, std::optional<double> fallback) {
  const Request* value = find_field(request, key);
  if (value) return to_number(*value, key);
  // An absent field without a fallback fails with the same message as one of the wrong type.
  if (!fallback) refuse(key, "a number");
  return *fallback;
}

int64_t field_integer(const Request& request, std::string_view key, std::optional<int64_t> fallback) {
  const Request* value = find_field(request, key);
  if (value) return to_integer(*value, key);
  if (!fallback) refuse(key, "an integer");
  return *fallback;
}

bool field_flag(const Request& request, std::string_view key, bool fallback) {
  const Request* value = find_field(request, key);
  return value ? to_flag(*value) : fallback;
}

std::vector<uint8_t> field_base64(const Request& request, std::string_view key) {
  return decode_base64_strict(field_text(request, key, ""));
}

std::vector<uint8_t> field_base64(const Request& request, std::string_view key, size_t max_bytes,
                                  std::string_view bound_message) {
  const Request* value = find_field(request, key);
  // Checked on the raw text first, so an oversized text is not even copied.
  if (value != nullptr) {
    // Kept digits are measured too, as field_text() would hand them to the decoder as text. Other
    // kinds of value skip the check and are converted or refused in field_base64().
    const auto text = value->is_string() ? std::optional<std::string_view>(value->get_ref<const std::string&>())
                                         : integer_digits(*value);
    // Padded Base64 takes four characters for each started group of three bytes: for max_bytes 20,
    // (20 + 2) / 3 * 4 = 28 characters are let through and 29 are not.
    if (text && text->size() > (max_bytes + 2) / 3 * 4) host_link::refuse(bound_message);
  }
  return field_base64(request, key);
}

}  // namespace brisolt::host_link
