/*
 * Lists no ports and refuses every open as not found, whatever the path, rate or time-out.
 */
#include "serial/windows_port.hpp"

#include <stdexcept>

namespace brisolt::serial {

std::vector<PortInfo> list_windows_ports() { return {}; }

std::unique_ptr<SerialPort> open_windows_port(const std::string& path, int, std::chrono::milliseconds) {
  throw std::runtime_error("Serial port not found: " + path + ".");
}

}  // namespace brisolt::serial
