#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace brisolt::ble::winrt {

// SHA-1 (FIPS 180-4) of a whole message. The Windows Runtime names its
// parameterized interfaces with it (parameterized_iid.hpp); nothing here
// relies on it for security.
std::array<uint8_t, 20> sha1(std::span<const uint8_t> message);

}  // namespace brisolt::ble::winrt
