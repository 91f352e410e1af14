#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include "serial/serial_port.hpp"

namespace brisolt::serial {

// The POSIX serial port is a terminal device (device node, symlink to one,
// pseudo-terminal slave) opened with O_NOCTTY, close-on-exec and
// non-blocking I/O and set raw through termios. These are its checks.

// True when `device` (the device number of a character device) belongs to
// a tty driver: its entry under <sys_root>/dev/char is of the tty subsystem,
// or it is a pseudo-terminal slave (which has no sysfs entry).
bool is_terminal_device(dev_t device, const std::filesystem::path& sys_root = "/sys");

// Refuses `path` unless it names a terminal device, without opening it: a
// missing path fails with "Serial port not found: ...", anything else that
// is not a tty's character device with "... is not a terminal device.".
// Returns what stat() said of it.
struct stat require_terminal_device(const std::string& path, const std::filesystem::path& sys_root = "/sys");

// The termios speed constant for an allowlisted rate, none for any other.
std::optional<speed_t> baud_constant(int64_t rate);

}  // namespace brisolt::serial
