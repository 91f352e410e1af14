/*
 * Turns replies into protocol lines and measures UTF-8 text in code points instead of bytes. A
 * failure reply is built key by key and then goes through encode_line, which adds the line feed.
 * The code point helpers look at lead bytes only and do not validate the text.
 */
#include "host_link/json_line.hpp"

#include "host_link/failure.hpp"

namespace brisolt::host_link {

std::string encode_line(const Reply& value) {
  std::string line = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string failure_line(const Request& id, std::string_view message) {
  const std::string_view cut = cut_code_points(message, MESSAGE_LIMIT);
  Reply line = Reply::object();
  line["id"] = id;
  line["ok"] = false;
  line["error"] = Reply::object();
  // Chosen from the whole message, not from the cut one.
  line["error"]["code"] = error_code(message);
  line["error"]["message"] = cut;
  return encode_line(line);
}

namespace {

// A byte that starts a code point: anything but a UTF-8 continuation byte.
bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

size_t code_point_count(std::string_view utf8) {
  size_t count = 0;
  for (char c : utf8) count += starts_code_point(c) ? 1 : 0;
  return count;
}

std::string_view cut_code_points(std::string_view utf8, size_t limit) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (starts_code_point(utf8[i])) {
      // Cuts just before a lead byte, so no character is split: "aéb" with limit 2 keeps 3 bytes.
      if (seen == limit) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

}  // namespace brisolt::host_link
