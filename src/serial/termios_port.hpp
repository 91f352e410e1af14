#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include "serial/serial_platform.hpp"

namespace brisolt::serial {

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

// Opens a terminal device (device node, symlink to one, pseudo-terminal
// slave) with O_NOCTTY, close-on-exec and non-blocking I/O, refusing anything
// that is not a terminal before opening it, then sets raw 8N1, no flow
// control, at `baudrate`, and discards input that arrived before. Closing
// the port restores the settings the terminal had.
// Writes fail after `write_timeout`.
std::unique_ptr<SerialPort> open_termios_port(const std::string& path, int baudrate,
                                              std::chrono::milliseconds write_timeout = SERIAL_WRITE_TIMEOUT);

}  // namespace brisolt::serial
