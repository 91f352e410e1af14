#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "host_link/protocol/failure.hpp"

namespace brisolt::serial {

// The texts a serial port fails with, the same on every system; where the
// system has its own words for what went wrong (`system_text`), they are
// kept in the message. The path is the host's text: only the system's text
// may choose the code.

inline constexpr std::string_view BAUD_REFUSED = "Serial baud rate is outside the approved set.";

// "Serial port not found: <path> (<why>)." (DEVICE_NOT_FOUND).
host_link::ClassifiedFailure port_not_found(const std::string& path, const std::string& why);

// "Serial port <path> could not be opened: <system_text>."
host_link::ClassifiedFailure port_not_opened(const std::string& path, const std::string& system_text);

// "Serial port <path> could not be configured: <system_text>."
host_link::ClassifiedFailure port_not_configured(const std::string& path, const std::string& system_text);

// A port serves one program at a time; the word "permission" gives a port in
// use the same code on every system. Where the bridge itself finds the port
// held (the terminal's exclusive mode or lock), it says so; where the system
// only refuses the open, its error does not tell a port in use from one the
// user may not open, and the message says both with the system's text.
host_link::ClassifiedFailure port_in_use(const std::string& path);
host_link::ClassifiedFailure port_in_use_or_not_allowed(const std::string& path, const std::string& system_text);

// A rate off the allowlist reached the port layer (BAUD_REFUSED).
[[noreturn]] void fail_rate_refused();

// "Serial write failed: <system_text>."
[[noreturn]] void fail_write(const std::string& system_text);

// A write that did not finish in time: how many of the bytes had left and
// the adapter's stall limit (the time-out without the bytes' time on the
// wire).
[[noreturn]] void fail_write_timeout(size_t sent, size_t total, std::chrono::milliseconds limit);

// Time on the wire for `count` bytes at `baudrate`: 10 bits each (start,
// 8 data, stop).
std::chrono::microseconds line_time(size_t count, int baudrate);

}  // namespace brisolt::serial
