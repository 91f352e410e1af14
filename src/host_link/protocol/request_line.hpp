#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/json_line.hpp"

namespace brisolt::host_link {

// Longest request line served, without its line feed. The largest real
// request is a few KiB; a longer line is refused without being held.
inline constexpr size_t REQUEST_LINE_LIMIT = size_t{1} << 20;
// Deepest nesting of arrays and objects served anywhere in a line.
inline constexpr size_t REQUEST_NESTING_LIMIT = 64;

inline constexpr std::string_view LINE_TOO_LONG = "Request line is longer than 1048576 bytes.";
inline constexpr std::string_view LINE_TOO_DEEP = "Request line nests arrays or objects deeper than 64 levels.";

// The one response line for one request line: parse it, take the id as
// written, run the action from the table, and encode the success or the
// failure. Never throws.
std::string answer_line(std::string_view line, const ActionTable& table);

// True when arrays and objects in `line` open more than `limit` levels deep
// (brackets inside strings do not count). Works on any text, JSON or not.
bool nested_deeper_than(std::string_view line, size_t limit);

// The text of the value of the last member named `key` of the object that
// `object_json` holds, exactly as written; none when there is no such
// member. `object_json` must be valid JSON (it has been parsed already).
std::optional<std::string_view> raw_member(std::string_view object_json, std::string_view key);

// A JSON value re-written in the form of every output line: no blanks,
// strings with ASCII-only escapes, everything else (key order, duplicate
// keys, the digits of numbers) as the host wrote it. `value_json` must be
// valid JSON.
std::string compact_json(std::string_view value_json);

// Response lines for an id given as compact JSON text ("null" when none).
std::string success_line(std::string_view id_json, const Reply& result);
std::string failure_line(std::string_view id_json, std::string_view message, std::string_view code);
// With the code that the message text gives.
std::string failure_line(std::string_view id_json, std::string_view message);

}  // namespace brisolt::host_link
