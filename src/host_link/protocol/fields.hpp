#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_link/protocol/json_line.hpp"

namespace brisolt::host_link {

// Request field conversions. An absent field takes the fallback; a field
// present with null is converted like any other value. Failures throw
// std::runtime_error with a conversion message.

// A string unchanged; a number as its decimal text (an integer with the
// digits the host wrote, whatever its size); anything else refused.
std::string field_text(const Request& request, std::string_view key, std::string_view fallback = "");

// A number; a boolean as 1 or 0; a string holding a decimal number.
// Non-finite values are refused. Without a fallback the field is required.
double field_number(const Request& request, std::string_view key, std::optional<double> fallback);

// A number with its fraction dropped toward zero; a boolean as 1 or 0; a
// string holding a decimal integer. Without a fallback the field is required.
int64_t field_integer(const Request& request, std::string_view key, std::optional<int64_t> fallback);

// false for false, null, 0, "", [] and {}; true for everything else.
bool field_flag(const Request& request, std::string_view key, bool fallback = false);

// Strict Base64 text field, default "".
std::vector<uint8_t> field_base64(const Request& request, std::string_view key);

// The same for a payload of at most `max_bytes`: a text longer than such a
// payload can need fails with `bound_message` before it is decoded.
std::vector<uint8_t> field_base64(const Request& request, std::string_view key, size_t max_bytes,
                                  std::string_view bound_message);

// Raised to `low` first, then lowered to `high`; never fails.
template <typename T>
T clamp_value(T value, T low, T high) {
  return std::min(std::max(value, low), high);
}

}  // namespace brisolt::host_link
