/*
 * Binds the BLE layer to BlueZ: one function makes the platform, the other tells whether BlueZ can
 * be reached over the system bus, answering with the same text that refused actions carry.
 */
#include "ble/ble_support.hpp"
#include "ble/bluez/platform.hpp"
#include "ble/bluez/sdbus_bus.hpp"

namespace brisolt::ble {

const std::string_view BLE_SUPPORT_MISSING =
    "BLE support is not installed: the system D-Bus or the BlueZ service (org.bluez) cannot be reached. "
    "Install BlueZ and start the bluetooth service (apt install bluez; systemctl enable --now bluetooth).";

std::unique_ptr<BlePlatform> make_system_ble_platform() { return bluez::make_bluez_platform(); }

std::optional<std::string> probe_ble_support() {
  if (bluez::bluez_reachable(bluez::open_system_bus)) return std::nullopt;
  return std::string(BLE_SUPPORT_MISSING);
}

}  // namespace brisolt::ble
