#pragma once

// The system's default Bluetooth adapter, as the BLE actions need it.

#include "ble/winrt/com.hpp"

namespace brisolt::ble::winrt {

// Checks that the default adapter is there, has LE and its radio on, within
// `deadline`. Throws the failure the host gets for each state ("not
// available", "powered off", "permission" when Windows denies the radio).
void require_usable_adapter(Clock::time_point deadline);

}  // namespace brisolt::ble::winrt
