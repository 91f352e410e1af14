#pragma once

#include <string>
#include <utility>
#include <vector>

#include "serial/port_enumeration.hpp"

namespace brisolt::serial {

// The entries of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in the registry's
// order: (device name "\Device\Serial0", port name "COM1").
// list_system_ports() is SetupAPI's ports class (printer ports left out),
// then the ports of these entries that it missed (merge_port_lists).
std::vector<std::pair<std::string, std::string>> serialcomm_entries();

}  // namespace brisolt::serial
