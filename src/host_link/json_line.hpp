#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brisolt::host_link {

using Request = nlohmann::json;         // parsed request object
using Reply = nlohmann::ordered_json;   // results and lines: keys keep insertion order

// Compact JSON, 7-bit ASCII only (lower-case \u escapes, surrogate pairs
// above U+FFFF), followed by one line feed. Invalid UTF-8 in a string is
// written as U+FFFD rather than failing.
std::string encode_line(const Reply& value);

// The failure response line for a request id (null when unknown).
std::string failure_line(const Request& id, std::string_view message);

// Code points in a UTF-8 text (continuation bytes count with their lead byte).
size_t code_point_count(std::string_view utf8);
// The first `limit` code points of a UTF-8 text.
std::string_view cut_code_points(std::string_view utf8, size_t limit);

inline constexpr size_t MESSAGE_LIMIT = 1000;

}  // namespace brisolt::host_link
