/*
 * Converts addresses and UUIDs between numbers and fixed-width text, using only its arguments and
 * local buffers. Parsing reverses the formatting for any 48-bit address, and reports malformed
 * input as an empty optional instead of throwing.
 */
#include "ble/winrt/addresses.hpp"

#include <cstdio>

namespace brisolt::ble::winrt {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string address_text(uint64_t address) {
  // Seventeen characters and the terminator. Each mask keeps its field to two digits, so bits
  // above the low 48 are dropped.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((address >> 40) & 0xff),
                static_cast<unsigned>((address >> 32) & 0xff), static_cast<unsigned>((address >> 24) & 0xff),
                static_cast<unsigned>((address >> 16) & 0xff), static_cast<unsigned>((address >> 8) & 0xff),
                static_cast<unsigned>(address & 0xff));
  return text;
}

std::optional<uint64_t> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t address = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Six digit pairs and five colons make 17 characters, which puts the colons at indexes 2, 5,
    // 8, 11 and 14.
    if (i % 3 == 2) {
      if (text[i] != ':') return std::nullopt;
      continue;
    }
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    // Each digit shifts the earlier ones up four bits: "1F" gives 0x1, then 0x1F. Twelve digits
    // fill exactly 48 bits, so nothing overflows.
    address = address << 4 | static_cast<uint64_t>(digit);
  }
  return address;
}

std::string uuid_text(uint32_t data1, uint16_t data2, uint16_t data3, const unsigned char data4[8]) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(data1),
                static_cast<unsigned>(data2), static_cast<unsigned>(data3), data4[0], data4[1], data4[2], data4[3],
                data4[4], data4[5], data4[6], data4[7]);
  return text;
}

}  // namespace brisolt::ble::winrt
