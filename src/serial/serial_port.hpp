#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// Opens one of the system's serial ports raw 8N1 without flow control at
// `baudrate`, for this program alone; anything that is not a serial port is
// refused before it is opened, and input that arrived before the open is
// discarded. Closing the port gives back the settings it had. Writes fail
// once the adapter has stalled for `write_timeout` beyond the bytes' time on
// the wire.
//
// On POSIX (serial_port_posix.cpp) a terminal device through termios; on
// Windows (serial_port_win32.cpp) a communications device ("COM3",
// "\\.\COM12"). Each system's own checks are in serial_port_<system>.hpp.
std::unique_ptr<SerialPort> open_system_port(const std::string& path, int baudrate,
                                             std::chrono::milliseconds write_timeout = SERIAL_WRITE_TIMEOUT);

}  // namespace brisolt::serial
