/*
 * Converts between bytes and padded Base64 text. Encoding sizes the output once, then fills it
 * through a pointer, three bytes to four characters, with a padded tail for what is left. Decoding
 * checks the length, the padding and the characters before it converts anything, so its second
 * loop can use the table without testing for -1. Both directions rest on one alphabet, from which
 * the decode table is computed at compile time.
 */
#include "host_link/protocol/base64.hpp"

#include <array>
#include <stdexcept>

namespace brisolt::host_link {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of ALPHABET, indexed by byte value; -1 marks a byte outside it, and '=' is one of
// those.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  // Four characters for each started group of three: 4 bytes need (4 + 2) / 3 * 4 = 8. The code
  // below must write exactly this many.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = ALPHABET[(v >> 18) & 63];
    *p++ = ALPHABET[(v >> 12) & 63];
    *p++ = ALPHABET[(v >> 6) & 63];
    *p++ = ALPHABET[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and part of a second, whose low four bits stay zero, as the
    // strict decoder demands.
    const uint32_t v = uint32_t{bytes[i]} << 16;
    *p++ = ALPHABET[(v >> 18) & 63];
    *p++ = ALPHABET[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    *p++ = ALPHABET[(v >> 18) & 63];
    *p++ = ALPHABET[(v >> 12) & 63];
    *p++ = ALPHABET[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::vector<uint8_t> decode_base64_strict(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  if (text.size() % 4 != 0) throw std::runtime_error("Base64 data length is not a multiple of four.");
  size_t padding = 0;
  // The length is at least four here, so the index size - 2 is valid.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t body = text.size() - padding;
  for (size_t i = 0; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Up to two closing '=' lie outside the body, so this one stands too early or is a third, as
    // in "A===".
    if (c == '=') throw std::runtime_error("Base64 padding is misplaced.");
    if (DECODE[c] < 0) throw std::runtime_error("Base64 data holds a character outside the standard alphabet.");
  }
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int have = 0;
    for (size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') break;
      v |= static_cast<uint32_t>(DECODE[c]) << (18 - 6 * k);
      ++have;
    }
    // The bits past the last whole byte must be zero: only the canonical
    // text of a payload is accepted.
    if ((have == 2 && (v & 0xFFFF) != 0) || (have == 3 && (v & 0xFF) != 0))
      throw std::runtime_error("Base64 data has bits set past its last byte.");
    // "TWE=" gives the values 19, 22 and 4, so v is 0x4D6100 and the bytes 0x4D and 0x61 come out.
    // At most two characters are padding, so the first byte is always complete.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (have >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (have == 4) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace brisolt::host_link
