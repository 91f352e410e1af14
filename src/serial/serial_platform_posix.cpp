/*
 * Supplies the serial platform on top of termios ports, and a probe that tells whether device
 * enumeration can work. The platform object holds no state and forwards each call.
 */
#include "serial/serial_platform.hpp"

#include <libudev.h>

#include "serial/serial_channel.hpp"

#include "serial/port_enumeration.hpp"
#include "serial/termios_port.hpp"

namespace brisolt::serial {

namespace {

class SystemSerialPlatform final : public SerialPlatform {
 public:
  std::vector<PortInfo> list_ports() override { return list_system_ports(); }
  std::unique_ptr<SerialPort> open(const std::string& path, int baudrate) override {
    return open_termios_port(path, baudrate);
  }
};

}  // namespace

std::optional<std::string> probe_serial_support() {
  // The context is created only to see whether that succeeds and is released at once; none means
  // support is usable, a text says why not.
  udev* context = udev_new();
  if (context == nullptr) {
    return "Serial support is not installed: the device enumeration library could not be initialised. "
           "Install libudev (apt install libudev1) and make /sys readable.";
  }
  udev_unref(context);
  return std::nullopt;
}

std::unique_ptr<SerialPlatform> make_system_serial_platform() { return std::make_unique<SystemSerialPlatform>(); }

}  // namespace brisolt::serial
