#include "winrt_iid/parameterized_iid.hpp"

#include <iterator>
#include <vector>

#include "winrt_iid/sha1.hpp"

namespace brisolt::ble::winrt {

namespace {

// 11f47ad5-7b73-42c0-abae-878b1e16adee, the namespace of the parameterized
// interface IDs, in network byte order.
constexpr uint8_t PINTERFACE_NAMESPACE[16] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                              0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};

}  // namespace

std::string to_string(const Guid& guid) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  const auto put = [&](uint64_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text.push_back(HEX[(value >> shift) & 0xf]);
  };
  put(guid.data1, 8);
  text.push_back('-');
  put(guid.data2, 4);
  text.push_back('-');
  put(guid.data3, 4);
  text.push_back('-');
  for (size_t i = 0; i < guid.data4.size(); ++i) {
    if (i == 2) text.push_back('-');
    put(guid.data4[i], 2);
  }
  return text;
}

Guid parameterized_iid(std::string_view signature) {
  std::vector<uint8_t> message(std::begin(PINTERFACE_NAMESPACE), std::end(PINTERFACE_NAMESPACE));
  message.insert(message.end(), signature.begin(), signature.end());
  const auto digest = sha1(message);

  Guid iid;
  iid.data1 = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
  iid.data2 = static_cast<uint16_t>((digest[4] << 8) | digest[5]);
  // Version 5 (a SHA-1 name-based UUID) in the top four bits of the third
  // field; the RFC 4122 variant (binary 10) in the top two bits of the fourth.
  iid.data3 = static_cast<uint16_t>((((digest[6] << 8) | digest[7]) & 0x0fff) | 0x5000);
  for (size_t i = 0; i < iid.data4.size(); ++i) iid.data4[i] = digest[8 + i];
  iid.data4[0] = static_cast<uint8_t>((iid.data4[0] & 0x3f) | 0x80);
  return iid;
}

}  // namespace brisolt::ble::winrt
