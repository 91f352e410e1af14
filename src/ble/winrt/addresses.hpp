#pragma once

// Bluetooth addresses and UUIDs as the Windows Runtime gives them (a 48-bit
// number, a GUID) in the texts the bridge reports on every system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisolt::ble::winrt {

// "AA:BB:CC:DD:EE:FF" (upper case, most significant byte first) of the low
// 48 bits.
std::string address_text(uint64_t address);

// The address of "AA:BB:CC:DD:EE:FF" in either case, or none for any other
// text.
std::optional<uint64_t> parse_address(std::string_view text);

// "0000fff0-0000-1000-8000-00805f9b34fb": a GUID's fields in the
// 36-character lower-case form.
std::string uuid_text(uint32_t data1, uint16_t data2, uint16_t data3, const unsigned char data4[8]);

}  // namespace brisolt::ble::winrt
