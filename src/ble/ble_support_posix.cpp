#include "ble/ble_support.hpp"

#include <algorithm>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/platform.hpp"

namespace brisolt::ble {

const std::string_view BLE_SUPPORT_MISSING =
    "BLE support is not installed: the system D-Bus or the BlueZ service (org.bluez) cannot be reached. "
    "Install BlueZ and start the bluetooth service (apt install bluez; systemctl enable --now bluetooth).";

std::unique_ptr<BlePlatform> make_system_ble_platform() { return make_bluez_platform(); }

namespace {

bool bluez_reachable() {
  auto connection = sdbus::createSystemBusConnection();
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool has_owner = false;
  bus->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.bluez"))
      .storeResultsTo(has_owner);
  if (has_owner) return true;
  std::vector<std::string> activatable;
  bus->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(activatable);
  return std::find(activatable.begin(), activatable.end(), "org.bluez") != activatable.end();
}

}  // namespace

std::optional<std::string> probe_ble_support() {
  try {
    if (bluez_reachable()) return std::nullopt;
  } catch (const std::exception&) {
    // Any failure to reach the bus means the same to the host.
  }
  return std::string(BLE_SUPPORT_MISSING);
}

}  // namespace brisolt::ble
