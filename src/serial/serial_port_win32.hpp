#pragma once

#include <cstdint>
#include <string>

#include "host_link/protocol/failure.hpp"
#include "serial/serial_port.hpp"

namespace brisolt::serial {

// The Windows serial port is a communications device ("COM3", "\\.\COM12")
// opened for overlapped I/O; the host's text must name one of the system's
// ports (SetupAPI's or SERIALCOMM's) before anything is opened.

// The failure of an open the system refused with the Win32 `error`: "not
// found" (DEVICE_NOT_FOUND) for a device that is not there, "permission
// denied" (BLUETOOTH_PERMISSION_DENIED) for a port in use or not allowed,
// else the system's text; the system's text is kept in the message and the
// path never chooses the code.
host_link::ClassifiedFailure open_failure(const std::string& path, uint32_t error);

}  // namespace brisolt::serial
