#pragma once

#include <functional>
#include <memory>

#include "ble/ble_platform.hpp"
#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez {

// The BLE layer over BlueZ's D-Bus API on the system bus (the units in
// bluez/). The bridge opens a bus connection of its own on first use; one
// thread of that connection runs every callback (property changes,
// notifications, the pairing agent). The adapter is the first powered one,
// in numeric order of the hci index.
std::unique_ptr<BlePlatform> make_bluez_platform();

// The same over another bus: `open_bus` is called on first use and again
// once the bus has gone away; it throws sdbus::Error when there is none.
std::unique_ptr<BlePlatform> make_bluez_platform(std::function<std::unique_ptr<Bus>()> open_bus);

// Whether BlueZ can be used over a bus that `open_bus` opens (not started):
// it is on the bus, or the bus can start it. False when there is no bus.
bool bluez_reachable(const std::function<std::unique_ptr<Bus>()>& open_bus);

}  // namespace brisolt::ble::bluez
