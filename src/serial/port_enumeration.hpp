#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// The system's serial ports. On Linux (port_enumeration_posix.cpp) the tty
// devices as libudev and sysfs describe them; on Windows
// (port_enumeration_win32.cpp) SetupAPI's ports class and the registry's
// SERIALCOMM list. Each system's own parts are in
// port_enumeration_<system>.hpp.

// None when the port enumeration can be initialised; otherwise the text
// telling the user how to install the serial support.
std::optional<std::string> probe_serial_support();

// The machine's serial ports in the order the system lists them.
std::vector<PortInfo> list_system_ports();

}  // namespace brisolt::serial
