/*
 * Parses JSON text into a request value and converts single string tokens in both directions. A
 * recursive-descent parser moves one cursor over the text and throws JsonSyntaxError at the first
 * fault. Two things survive that a plain JSON value would lose: integers beyond 64 bits stay as
 * their digits in a binary value, which integer_digits() reads back, and lone surrogate escapes
 * stay as three-byte sequences, which append_json_string() turns into escapes again.
 */
#include "host_link/protocol/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "host_link/protocol/utf8.hpp"

namespace brisolt::host_link {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return std::nullopt;
}

// UTF-8 form of a code point, surrogates included (three bytes each).
void append_unit(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two bytes: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Three bytes: the lone surrogate D800 becomes ED A0 80, the form take_unit() recognises.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One code point from the front of `text` as decode_json_string writes them:
// well-formed UTF-8, or the three-byte form of a surrogate.
std::optional<char32_t> take_unit(std::string_view& text) {
  if (auto c = take_code_point(text)) return c;
  if (text.size() >= 3) {
    const auto b0 = static_cast<uint8_t>(text[0]);
    const auto b1 = static_cast<uint8_t>(text[1]);
    const auto b2 = static_cast<uint8_t>(text[2]);
    // After ED, a second byte from A0 up means a surrogate; ED 9F BF is still the ordinary U+D7FF.
    if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
      text.remove_prefix(3);
      // ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
      return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    }
  }
  return std::nullopt;
}

// Each parse function starts with the cursor on the first byte of its token and leaves it just
// past the last. The text is only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Request document() {
    skip_blanks();
    if (at_end()) fail("no value");
    Request value = parse_value(0);
    skip_blanks();
    // Exactly one value is allowed, with nothing but blanks around it.
    if (!at_end()) fail("text after the value");
    return value;
  }

  // The string token at the cursor, decoded; the cursor moves past it.
  std::string parse_string() {
    std::string out;
    // Skipped without a look: the caller must have the cursor on a quote.
    ++pos_;  // opening quote
    for (;;) {
      // Plain ASCII is copied a run at a time; the loop stops at whatever needs a decision.
      const size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        std::string_view rest = text_.substr(pos_);
        const size_t before = rest.size();
        // Raw bytes must be well-formed UTF-8, so a surrogate can enter the result only through an
        // escape.
        if (!take_code_point(rest)) fail("ill-formed UTF-8 in a string");
        // The drop in the length of `rest` is the number of bytes the code point took.
        out.append(text_.substr(pos_, before - rest.size()));
        pos_ += before - rest.size();
        continue;
      }
      parse_escape(out);
    }
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    // Positions in messages count from 1.
    throw JsonSyntaxError(std::string(what) + " at byte " + std::to_string(pos_ + 1));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Only valid when at_end() is false; callers test that first.
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && blank(peek())) ++pos_;
  }

  void expect(char c, const char* what) {
    skip_blanks();
    if (at_end() || peek() != c) fail(what);
    ++pos_;
  }

  // `depth` counts the containers around the value; each object or array passes one more to its
  // members.
  Request parse_value(size_t depth) {
    skip_blanks();
    if (at_end()) fail("missing value");
    switch (peek()) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Request(parse_string());
      case 't':
        return literal("true", Request(true));
      case 'f':
        return literal("false", Request(false));
      case 'n':
        return literal("null", Request(nullptr));
      default:
        if (peek() == '-' || digit(peek())) return parse_number();
        fail("unexpected character");
    }
  }

  Request literal(std::string_view word, Request value) {
    // What follows the word is left to the caller: "truex" fails there, on the x.
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
    return value;
  }

  // 512 nested containers pass, the 513th fails.
  void check_depth(size_t depth) const {
    // The line's nesting is bounded before it is parsed; this only keeps the
    // recursion bounded for any caller.
    if (depth > 512) fail("nesting too deep");
  }

  Request parse_object(size_t depth) {
    check_depth(depth);
    Request object = Request::object();
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      skip_blanks();
      // Also reached after a comma, so {"a":1,} is refused.
      if (at_end() || peek() != '"') fail("expected a member name");
      std::string key = parse_string();
      expect(':', "expected ':' after a member name");
      // A repeated name overwrites the earlier value: {"a":1,"a":2} keeps 2.
      object[std::move(key)] = parse_value(depth);
      skip_blanks();
      if (at_end()) fail("unterminated object");
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      if (peek() != ',') fail("expected ',' or '}' in an object");
      ++pos_;
    }
  }

  Request parse_array(size_t depth) {
    check_depth(depth);
    Request array = Request::array();
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return array;
    }
    for (;;) {
      // After a comma a value must follow, so [1,] fails here on the bracket.
      array.push_back(parse_value(depth));
      skip_blanks();
      if (at_end()) fail("unterminated array");
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      if (peek() != ',') fail("expected ',' or ']' in an array");
      ++pos_;
    }
  }

  Request parse_number() {
    const size_t start = pos_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') negative = true, ++pos_;
    if (at_end() || !digit(peek())) fail("invalid number");
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      // A fraction or an exponent makes the value a double, even for 1.0 or 1e3.
      integral = false;
      ++pos_;
      if (at_end() || !digit(peek())) fail("invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) fail("invalid number");
      while (!at_end() && digit(peek())) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (integral) {
      // Integers keep every digit, as the id does: in a 64-bit value while
      // they fit one, as their own text beyond.
      if (negative) {
        int64_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // Out of range, from_chars reports an error and control falls through to the kept digits.
        if (error == std::errc() && end == token.data() + token.size()) return Request(value);
      } else {
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // 18446744073709551615 still fits; 18446744073709551616 is kept as text.
        if (error == std::errc() && end == token.data() + token.size()) return Request(value);
      }
      // Binary serves as the marker because no JSON text can produce it otherwise. The sign stays
      // in the text.
      return Request::binary(Request::binary_t::container_type(token.begin(), token.end()));
    }
    // strtod gives an infinity of the right sign for a number beyond the
    // double range and zero (or a subnormal) below it. The bridge runs in the
    // C locale, so the decimal point is '.'.
    const std::string copy(token);
    // strtod needs the terminating null of the copy; the token is a view into the middle of the
    // text.
    return Request(std::strtod(copy.c_str(), nullptr));
  }

  unsigned parse_hex4() {
    // The cursor never passes the end of the text, so the subtraction can't wrap.
    if (text_.size() - pos_ < 4) fail("invalid \\u escape");
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const auto h = hex_value(text_[pos_ + k]);
      if (!h) fail("invalid \\u escape");
      value = (value << 4) | *h;
    }
    pos_ += 4;
    return value;
  }

  void parse_escape(std::string& out) {
    ++pos_;  // backslash
    if (at_end()) fail("unterminated string");
    const char e = peek();
    ++pos_;
    switch (e) {
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case '/':
        out.push_back('/');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        // Steps back so that the reported position is that of the letter after the backslash.
        --pos_;
        fail("invalid escape");
    }
    char32_t unit = parse_hex4();
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const size_t mark = pos_;
      pos_ += 2;
      const char32_t low = parse_hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = mark;  // the next escape stands on its own
      }
    }
    // A surrogate without its partner is stored rather than refused here, so each user of the
    // string can decide about it.
    append_unit(out, unit);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Request parse_json_text(std::string_view text) { return Parser(text).document(); }

std::optional<std::string_view> integer_digits(const Request& value) {
  // JSON text has no binary values: every one in a parsed request is such an
  // integer.
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  // The view points into the value's own bytes and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The token must begin with its opening quote. Text after the closing quote is not looked at.
std::string decode_json_string(std::string_view token) { return Parser(token).parse_string(); }

// Writes the bytes as a quoted 7-bit ASCII token and never fails on ill-formed input. What is
// already in `out` stays.
void append_json_string(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto escape = [&](char32_t unit) {
    out.append("\\u");
    // Four lower-case digits, highest first: 0xE9 gives 00e9.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
  };
  out.push_back('"');
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes.front());
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      bytes.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      bytes.remove_prefix(1);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          escape(c);
      }
      continue;
    }
    const auto unit = take_unit(bytes);
    if (!unit) {
      bytes.remove_prefix(1);
      escape(0xFFFD);
    } else if (*unit >= 0x10000) {
      // Splits into a surrogate pair: for U+1F600 the offset 0xF600 gives 0xD800 + 0x3D = d83d and
      // 0xDC00 + 0x200 = de00.
      escape(0xD800 + ((*unit - 0x10000) >> 10));
      escape(0xDC00 + ((*unit - 0x10000) & 0x3FF));
    } else {
      // A lone surrogate comes out as the escape it was read from.
      escape(*unit);
    }
  }
  out.push_back('"');
}

}  // namespace brisolt::host_link
