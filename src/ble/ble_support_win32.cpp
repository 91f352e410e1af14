#include "ble/ble_support.hpp"
#include "ble/winrt/platform.hpp"

namespace brisolt::ble {

// As on Linux, the text holds none of the words that would make it a device
// or permission failure: the support itself is missing.
const std::string_view BLE_SUPPORT_MISSING =
    "BLE support is not installed: this Windows has no Bluetooth LE classes of the Windows Runtime "
    "(Windows 10 version 1703 and later have them).";

std::unique_ptr<BlePlatform> make_system_ble_platform() { return make_winrt_platform(); }

std::optional<std::string> probe_ble_support() {
  if (winrt_ble_missing()) return std::string(BLE_SUPPORT_MISSING);
  return std::nullopt;
}

}  // namespace brisolt::ble
