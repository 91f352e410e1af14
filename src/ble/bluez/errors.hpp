#pragma once

// BlueZ's D-Bus errors in the words the host's failure codes come from
// ("not available", "permission", "powered off", "not found", "timeout").

#include <chrono>
#include <string>

#include <sdbus-c++/Error.h>

#include "ble/ble_text.hpp"

namespace brisolt::ble::bluez {

// A failure whose code comes from `family` (one of the family words, or the
// system's own text) and never from what the host wrote into `message`.
[[noreturn]] void fail(const std::string& message, const std::string& family);

// Reports a failed BlueZ call made while `doing` something, with the family
// word its error belongs to; any error while BlueZ is off the bus reads
// "not available".
[[noreturn]] void fail_call(const std::string& doing, const sdbus::Error& error, bool bluez_present);

// The call got no answer in time.
bool timed_out(const sdbus::Error& error);

}  // namespace brisolt::ble::bluez
