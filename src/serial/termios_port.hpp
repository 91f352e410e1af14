#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <termios.h>

#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// The termios speed constant for an allowlisted rate, none for any other.
std::optional<speed_t> baud_constant(int64_t rate);

// Opens a terminal device (device node, symlink to one, pseudo-terminal
// slave) with O_NOCTTY, close-on-exec and non-blocking I/O, refuses anything
// that is not a terminal before touching its settings, then sets raw 8N1, no
// flow control, at `baudrate`, and discards input that arrived before.
// Writes fail after `write_timeout`.
std::unique_ptr<SerialPort> open_termios_port(const std::string& path, int baudrate,
                                              std::chrono::milliseconds write_timeout = SERIAL_WRITE_TIMEOUT);

}  // namespace brisolt::serial
