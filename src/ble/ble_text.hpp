#pragma once

#include <chrono>
#include <string>

namespace brisolt::ble {

// "2", "2.5": a duration in seconds for a message.
std::string seconds_text(std::chrono::milliseconds duration);

// The full 128-bit form of a UUID, lower case: a 16-bit ("ffe1") or 32-bit
// ("0000ffe1") one through the Bluetooth base UUID; any other text as it is.
std::string full_uuid(const std::string& uuid);

}  // namespace brisolt::ble
