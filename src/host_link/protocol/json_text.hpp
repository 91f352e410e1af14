#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host_link/protocol/json_line.hpp"

namespace brisolt::host_link {

// A request line that is not one JSON text. The message says what and where
// (a byte offset); it never quotes the line.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON text (RFC 8259; blanks around it allowed) into a request
// value. Three kinds of valid JSON that a number or a string of the request
// cannot hold exactly are kept rather than failing the whole line, so that
// only a field that has to be converted judges them:
// - an integer past the 64-bit range keeps the digits as written, in a binary
//   value that integer_digits() reads;
// - any other number too large for a double becomes an infinity of its sign;
// - a \u escape of a lone surrogate is kept as the three-byte form of that
//   surrogate, which is not valid UTF-8 (pairs are joined as usual).
// Raw bytes of strings must be well-formed UTF-8. Objects keep the last value
// of a key written twice. Throws JsonSyntaxError.
Request parse_json_text(std::string_view text);

// The text of an integer that parse_json_text kept past the 64-bit range,
// sign and digits exactly as written; none for any other value.
std::optional<std::string_view> integer_digits(const Request& value);

// The bytes of a string token (with its quotes) that parse_json_text has
// accepted, in the same form as parse_json_text gives them.
std::string decode_json_string(std::string_view token);

// `bytes` as a JSON string token in the form of every output line: 7-bit
// ASCII, the short escapes for quote, backslash and \b \f \n \r \t, every
// other character below U+0020 or from U+007F on as a lower-case \u escape
// (a surrogate pair above U+FFFF). A lone surrogate in its three-byte form is
// written as its own \u escape; bytes that are not UTF-8 at all as U+FFFD.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace brisolt::host_link
