#pragma once

#include <optional>
#include <string>

namespace brisolt::ble {

// None when the system D-Bus answers and the BlueZ service is on it or can
// be started by it; otherwise the text telling the user how to install it.
std::optional<std::string> probe_ble_support();

}  // namespace brisolt::ble
