#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_link/failure.hpp"
#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// The system's COM ports: SetupAPI's ports class, then the ports listed
// under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM that it missed.
std::vector<PortInfo> list_windows_ports();

// The entries of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in the registry's
// order: (device name "\Device\Serial0", port name "COM1").
std::vector<std::pair<std::string, std::string>> serialcomm_entries();

// Opens a communications device ("COM3", "\\.\COM12") raw 8N1 without flow
// control at `baudrate`; anything that is not a communications device is
// refused before it is opened. Closing the port gives back the settings the
// device had. Writes fail after `write_timeout` plus the bytes' time on the
// wire.
// The failure of an open the system refused with the Win32 `error`: "not
// found" (DEVICE_NOT_FOUND) for a device that is not there, "permission
// denied" (BLUETOOTH_PERMISSION_DENIED) for a port in use or not allowed,
// else the system's text; the system's text is kept in the message and the
// path never chooses the code.
host_link::ClassifiedFailure open_failure(const std::string& path, uint32_t error);

std::unique_ptr<SerialPort> open_windows_port(const std::string& path, int baudrate,
                                              std::chrono::milliseconds write_timeout = SERIAL_WRITE_TIMEOUT);

}  // namespace brisolt::serial
