#pragma once

// Pairing with a device before its services are read, as the connect's
// "pair" asks.

#include "ble/winrt/com.hpp"
#include "ble/winrt/connect_attempt.hpp"
#include "ble/winrt/device.hpp"

namespace brisolt::ble::winrt {

// Pairs `device` unless it is paired already, confirming only what needs
// no code (just works); within the connect's deadline. Throws "not
// available" where Windows gives no custom pairing for it, and the pairing
// status Windows reports otherwise.
void pair(const Device& device, const ConnectAttempt& attempt);

}  // namespace brisolt::ble::winrt
