#pragma once

// A scan: the advertisement watcher of the runtime, actively scanning, and
// what it hears by address.

#include <chrono>
#include <vector>

#include "ble/ble_platform.hpp"

namespace brisolt::ble::winrt {

// Checks the adapter, listens for `duration` (less when the watcher stops
// on its own, which fails the scan with Windows' reason), and returns the
// devices heard, in the order first heard. Ends early, throwing
// ShutdownInProgress, when the bridge is asked to end.
std::vector<AdvertisedDevice> discover_devices(std::chrono::milliseconds duration);

}  // namespace brisolt::ble::winrt
