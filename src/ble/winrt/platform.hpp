#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ble/ble_platform.hpp"

namespace brisolt::ble {

// The BLE layer over the Windows Runtime's Bluetooth LE classes (the units
// in winrt/), reached through RoGetActivationFactory. Every call of the
// layer runs in the multithreaded apartment; completions and events come on
// the runtime's pool threads. The adapter is the system's default one.
std::unique_ptr<BlePlatform> make_winrt_platform();

// Why the runtime's Bluetooth LE classes cannot be used at all (this
// Windows has none), or none.
std::optional<std::string> winrt_ble_missing();

}  // namespace brisolt::ble
