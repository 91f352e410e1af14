#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/ble_platform.hpp"

namespace brisolt::ble {

// What the BLE actions answer when the support was found unusable at start:
// on Linux, how to install BlueZ; on Windows, that the system has no Bluetooth
// LE classes of the Windows Runtime.
extern const std::string_view BLE_SUPPORT_MISSING;

// None when the system's BLE layer can be used (on Linux: the system D-Bus
// answers and the BlueZ service is on it or can be started by it; on
// Windows: the runtime activates the Bluetooth LE classes); otherwise
// BLE_SUPPORT_MISSING.
std::optional<std::string> probe_ble_support();

// The system's BLE layer (BlueZ on Linux, the Windows Runtime on Windows).
std::unique_ptr<BlePlatform> make_system_ble_platform();

}  // namespace brisolt::ble
