#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisolt::serial {

// The pieces of a port record that every system reads or writes the same
// way.

// A USB id: one to four hexadecimal digits; none otherwise.
std::optional<int> parse_hex16(const std::optional<std::string>& text);

// The hardware id of a USB port, as every platform writes it:
// "USB VID:PID=0403:6001 SER=A50285BI LOCATION=1-1:1.0". SER is left out
// without a serial number, LOCATION without a location.
std::string usb_hwid(int vid, int pid, const std::optional<std::string>& serial,
                     const std::optional<std::string>& location);

// DEVNAME from the content of a uevent file (the node's path below /dev).
std::optional<std::string> uevent_device_name(std::string_view uevent);

}  // namespace brisolt::serial
