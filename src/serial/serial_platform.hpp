#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_link/process/stop_signal.hpp"

namespace brisolt::serial {

// One entry of the port enumeration, as "list_serial" reports it.
struct PortInfo {
  std::string device;       // path to open, e.g. /dev/ttyUSB0
  std::string name;         // short name, e.g. ttyUSB0
  std::string description;  // product text, or the name
  std::string hwid;         // "USB VID:PID=0403:6001 SER=... LOCATION=1-1:1.0" or the device's sysfs name
  std::optional<int> vid;
  std::optional<int> pid;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  bool operator==(const PortInfo&) const = default;
};

// An open port. Destroying it closes the port. The reader thread calls
// read() while the request thread calls write(), so implementations must
// allow a read and a write to overlap.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Waits until bytes have arrived, the port is gone or `stop` is raised,
  // then takes up to buffer.size() of the bytes that have arrived. Returns
  // the count (0 when `stop` was raised or nothing could be taken yet), or
  // none when the port is gone (hang-up, unplugged adapter, end of file): no
  // byte will follow.
  virtual std::optional<size_t> read(std::span<uint8_t> buffer, const host_link::StopSignal& stop) = 0;

  // Writes every byte and waits until they have left, within the port's write
  // time-out. Returns the count written. Throws std::runtime_error with the
  // system's text, or with a text holding "timeout" when the time-out passed.
  virtual size_t write(std::span<const uint8_t> bytes) = 0;
};

// The serial layer the channel runs on: the system's (termios and sysfs, or
// Win32 COM ports and SetupAPI), or a fake in the unit tests.
class SerialPlatform {
 public:
  virtual ~SerialPlatform() = default;

  // The machine's serial ports in the order the system lists them.
  virtual std::vector<PortInfo> list_ports() = 0;

  // Opens `path` raw 8N1 without flow control at `baudrate` (one of the
  // allowlisted rates). Throws std::runtime_error with the layer's text.
  virtual std::unique_ptr<SerialPort> open(const std::string& path, int baudrate) = 0;
};

inline constexpr std::chrono::milliseconds SERIAL_WRITE_TIMEOUT{2000};

// The system's serial layer: its ports as the system lists them
// (port_enumeration.hpp), opened as the system's ports (serial_port.hpp).
std::unique_ptr<SerialPlatform> make_system_serial_platform();

}  // namespace brisolt::serial
