/*
 * Connects the SerialPlatform interface to the system's own port listing and opening functions,
 * keeping no state between calls.
 */
#include "serial/serial_platform.hpp"

#include "serial/port_enumeration.hpp"
#include "serial/serial_port.hpp"

namespace brisolt::serial {

namespace {

class SystemSerialPlatform final : public SerialPlatform {
 public:
  std::vector<PortInfo> list_ports() override { return list_system_ports(); }
  std::unique_ptr<SerialPort> open(const std::string& path, int baudrate) override {
    // No time-out is passed, so writes get the default stall limit of 2000 ms.
    return open_system_port(path, baudrate);
  }
};

}  // namespace

std::unique_ptr<SerialPlatform> make_system_serial_platform() { return std::make_unique<SystemSerialPlatform>(); }

}  // namespace brisolt::serial
