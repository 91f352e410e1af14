#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisolt::ble {

// What the BLE actions answer when the support was found unusable at start.
inline constexpr std::string_view BLE_SUPPORT_MISSING =
    "BLE support is not installed: the system D-Bus or the BlueZ service (org.bluez) cannot be reached. "
    "Install BlueZ and start the bluetooth service (apt install bluez; systemctl enable --now bluetooth).";

// None when the system D-Bus answers and the BlueZ service is on it or can
// be started by it; otherwise the text telling the user how to install it.
std::optional<std::string> probe_ble_support();

}  // namespace brisolt::ble
