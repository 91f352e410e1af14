#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host_link/protocol/utf8.hpp"

namespace brisolt::host_link {

using Request = nlohmann::json;        // parsed request object
using Reply = nlohmann::ordered_json;  // results and lines: keys keep insertion order

// Compact JSON, 7-bit ASCII only (lower-case \u escapes, surrogate pairs
// above U+FFFF), followed by one line feed. Invalid UTF-8 in a string is
// written as U+FFFD rather than failing.
std::string encode_line(const Reply& value);

inline constexpr size_t MESSAGE_LIMIT = 1000;

}  // namespace brisolt::host_link
