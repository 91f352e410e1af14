// Bluetooth addresses and UUIDs between the Windows Runtime's numbers and
// the texts the bridge reports (src/ble/winrt/addresses.hpp). Built into
// the Windows unit tests as well.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ble/winrt/addresses.hpp"

namespace brisolt::ble::winrt {
namespace {

TEST(WinrtAddresses, AddressTextIsUpperCaseMostSignificantByteFirst) {
  EXPECT_EQ(address_text(0xAABBCCDDEE01), "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(address_text(0x0000000000ff), "00:00:00:00:00:FF");
  // Only the 48 bits of an address.
  EXPECT_EQ(address_text(0xffff'0102'0304'0506), "01:02:03:04:05:06");
}

TEST(WinrtAddresses, ParseTakesEitherCaseAndNothingElse) {
  EXPECT_EQ(parse_address("AA:BB:CC:DD:EE:01"), std::optional<uint64_t>(0xAABBCCDDEE01));
  EXPECT_EQ(parse_address("aa:bb:cc:dd:ee:01"), std::optional<uint64_t>(0xAABBCCDDEE01));
  for (const char* text : {"", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:01:", "AA-BB-CC-DD-EE-01", "AA:BB:CC:DD:EE:0G",
                           "AABBCCDDEE01", " AA:BB:CC:DD:EE:1", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"}) {
    EXPECT_EQ(parse_address(text), std::nullopt) << text;
  }
  EXPECT_EQ(address_text(*parse_address("0a:1b:2c:3d:4e:5f")), "0A:1B:2C:3D:4E:5F");
}

TEST(WinrtAddresses, UuidTextIsTheLowerCase36CharacterForm) {
  const unsigned char tail[8] = {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
  EXPECT_EQ(uuid_text(0x0000FFF0, 0x0000, 0x1000, tail), "0000fff0-0000-1000-8000-00805f9b34fb");
  const unsigned char other[8] = {0xA1, 0x1D, 0x16, 0x90, 0x93, 0x71, 0x8D, 0x41};
  EXPECT_EQ(uuid_text(0x375F9D67, 0x74A2, 0x5F91, other), "375f9d67-74a2-5f91-a11d-169093718d41");
}

}  // namespace
}  // namespace brisolt::ble::winrt
