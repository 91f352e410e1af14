#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "serial/port_enumeration.hpp"

namespace brisolt::serial {

// Serial ports read straight from a sysfs tree, so that enumeration needs
// no udev daemon and can run on a fixture tree.
//
// Which ttys count as ports: a tty counts when its class entry has a
// "device" link (virtual consoles, /dev/tty, /dev/console, ptmx and the
// pseudo-terminals have none) and, for ports of the serial core (those with
// a "type" attribute), the type is not 0: type 0 is PORT_UNKNOWN, an
// 8250-style slot where no UART answered.
//
// USB details come from the nearest ancestor of the port's device that
// carries "idVendor" (the USB device); LOCATION is the sysfs name of the
// directory just below it on the way down (the USB interface).
class SysfsPortScanner {
 public:
  explicit SysfsPortScanner(std::filesystem::path sys_root = "/sys", std::filesystem::path dev_root = "/dev");

  // Every port under <sys_root>/class/tty, ordered by sysfs device path as
  // the system's device enumeration orders them.
  std::vector<PortInfo> list() const;

  // The record for the tty whose sysfs directory is `tty_dir`
  // (<sys_root>/devices/.../tty/ttyUSB0), or none when it is not a port.
  std::optional<PortInfo> describe(const std::filesystem::path& tty_dir) const;

 private:
  std::filesystem::path sys_root_;
  std::filesystem::path dev_root_;
};

// The tty devices as libudev enumerates them (it scans sysfs itself, daemon
// or not), each described by the sysfs rules above. Throws
// std::runtime_error when libudev cannot enumerate.
// list_system_ports() is this listing, or the direct sysfs walk when libudev
// fails.
std::vector<PortInfo> list_udev_ports();

}  // namespace brisolt::serial
