#include "serial/serial_platform.hpp"

#include "serial/serial_channel.hpp"
#include "serial/windows_port.hpp"

namespace brisolt::serial {

// The Windows serial layer is part of the system: nothing to probe.
std::optional<std::string> probe_serial_support() { return std::nullopt; }

namespace {

class SystemSerialPlatform final : public SerialPlatform {
 public:
  std::vector<PortInfo> list_ports() override { return list_windows_ports(); }
  std::unique_ptr<SerialPort> open(const std::string& path, int baudrate) override {
    return open_windows_port(path, baudrate);
  }
};

}  // namespace

std::unique_ptr<SerialPlatform> make_system_serial_platform() { return std::make_unique<SystemSerialPlatform>(); }

}  // namespace brisolt::serial
