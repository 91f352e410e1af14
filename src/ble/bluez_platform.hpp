#pragma once

#include <memory>

#include "ble/ble_platform.hpp"

namespace brisolt::ble {

// The BLE layer over BlueZ's D-Bus API on the system bus. The bridge opens
// a bus connection of its own on first use; one event-loop thread of that
// connection runs every callback (property changes, notifications, the
// pairing agent). The adapter is the first one BlueZ lists, in object-path
// order.
std::unique_ptr<BlePlatform> make_bluez_platform();

}  // namespace brisolt::ble
