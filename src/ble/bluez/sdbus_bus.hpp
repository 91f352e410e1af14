#pragma once

#include <memory>

#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez {

// The seam on the system bus through sdbus-c++: a connection of the
// bridge's own and one event-loop thread that runs every signal handler and
// agent call. Throws sdbus::Error when the system bus cannot be reached.
std::unique_ptr<Bus> open_system_bus();

}  // namespace brisolt::ble::bluez
