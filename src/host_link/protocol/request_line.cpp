#include "host_link/protocol/request_line.hpp"

#include <algorithm>

#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/json_text.hpp"

namespace brisolt::host_link {

namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view text, size_t i) {
  while (i < text.size() && json_blank(text[i])) ++i;
  return i;
}

// Index just past the string token that starts with the quote at `i`.
size_t skip_string(std::string_view text, size_t i) {
  // A backslash also skips the character after it, so \" does not end the token. An unterminated
  // string yields the end of the text.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Index just past the value that starts at `i`.
size_t skip_value(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // Both kinds of bracket share one counter, which is enough because valid JSON pairs them
    // correctly. Strings are skipped whole, so brackets inside them do not count.
    size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !json_blank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// A string token written again with ASCII-only escapes.
void append_string_token(std::string& out, std::string_view token) {
  if (token.find('\\') == std::string_view::npos &&
      std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    out.append(token);
    return;
  }
  append_json_string(out, decode_json_string(token));
}

bool key_is(std::string_view token, std::string_view key) {
  if (token.find('\\') == std::string_view::npos) return token.substr(1, token.size() - 2) == key;
  return decode_json_string(token) == key;
}

}  // namespace

bool nested_deeper_than(std::string_view line, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string_view> raw_member(std::string_view object_json, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skip_blanks(object_json, 0);
  if (i >= object_json.size() || object_json[i] != '{') return found;
  ++i;
  for (;;) {
    i = skip_blanks(object_json, i);
    // This also ends the scan of an empty object, where a closing brace stands in place of a key.
    if (i >= object_json.size() || object_json[i] != '"') return found;
    const size_t key_end = skip_string(object_json, i);
    const std::string_view key_token = object_json.substr(i, key_end - i);
    i = skip_blanks(object_json, key_end);
    if (i >= object_json.size() || object_json[i] != ':') return found;
    const size_t value_start = skip_blanks(object_json, i + 1);
    const size_t value_end = skip_value(object_json, value_start);
    // The scan goes on after a match, so {"id":1,"id":2} gives 2, as the parsed request does. The
    // result is a view into object_json.
    if (key_is(key_token, key)) found = object_json.substr(value_start, value_end - value_start);
    i = skip_blanks(object_json, value_end);
    if (i >= object_json.size() || object_json[i] != ',') return found;
    ++i;
  }
}

std::string compact_json(std::string_view value_json) {
  std::string out;
  out.reserve(value_json.size());
  size_t i = 0;
  while (i < value_json.size()) {
    const char c = value_json[i];
    if (json_blank(c)) {
      ++i;
    } else if (c == '"') {
      const size_t end = skip_string(value_json, i);
      append_string_token(out, value_json.substr(i, end - i));
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

namespace {

// {"id":<id>,"ok":<ok>,"<key>":<value>}
std::string response_line(std::string_view id_json, bool ok, std::string_view key, const Reply& value) {
  // The id and the key are inserted without escaping, so the id must already be compact JSON.
  // Splicing it as text keeps digits that a JSON number could not hold.
  std::string line = R"({"id":)";
  line.append(id_json);
  line.append(ok ? R"(,"ok":true,")" : R"(,"ok":false,")");
  line.append(key);
  line.append("\":");
  line.append(value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  line.append("}\n");
  return line;
}

}  // namespace

std::string success_line(std::string_view id_json, const Reply& result) {
  return response_line(id_json, true, "result", result);
}

std::string failure_line(std::string_view id_json, std::string_view message, std::string_view code) {
  Reply error = Reply::object();
  error["code"] = code;
  // The limit counts code points before escaping, so the encoded message can take more bytes than
  // that.
  error["message"] = cut_code_points(message, MESSAGE_LIMIT);
  return response_line(id_json, false, "error", error);
}

std::string failure_line(std::string_view id_json, std::string_view message) {
  // The code is chosen from the full message, before it is cut.
  return failure_line(id_json, message, error_code(message));
}

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Failures of the line itself: whatever the parser quotes of the host's
// bytes, the code is always the general one.
[[noreturn]] void refuse_line(const std::string& message) { throw ClassifiedFailure(message, ""); }

Request parse_request(std::string_view line) {
  // This must come before parsing, because the parser recurses once for each level.
  if (nested_deeper_than(line, REQUEST_NESTING_LIMIT)) refuse_line(std::string(LINE_TOO_DEEP));
  try {
    return parse_json_text(line);
  } catch (const JsonSyntaxError& e) {
    refuse_line(std::string("Request line is not valid JSON: ") + e.what() + ".");
  }
}

}  // namespace

std::string answer_line(std::string_view line, const ActionTable& table) {
  // Stays null for a line that does not parse or is not an object.
  std::string id = "null";
  // A byte-order mark before the text is not part of it.
  if (line.substr(0, UTF8_BOM.size()) == UTF8_BOM) line.remove_prefix(UTF8_BOM.size());
  try {
    const Request request = parse_request(line);
    if (!request.is_object()) refuse_line("Request line must be a JSON object.");
    // The id is taken before the action is checked, so a refused action is still answered under
    // its own id.
    if (const auto raw = raw_member(line, "id")) id = compact_json(*raw);
    const auto action = request.find("action");
    if (action == request.end() || !action->is_string()) refuse(NOT_ALLOWLISTED);
    // The action name is a reference into the request, which lives until run has returned.
    return success_line(id, table.run(action->get_ref<const std::string&>(), request));
  } catch (const std::exception& e) {
    return failure_line(id, e.what(), failure_code(e));
  } catch (...) {
    // Something thrown that is not a std::exception has no text to report, so a fixed message
    // stands in.
    return failure_line(id, "Native I/O operation failed.");
  }
}

}  // namespace brisolt::host_link
