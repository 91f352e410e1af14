/*
 * Builds the parts of a serial port record from text: USB ids, the hardware id and a device node's
 * name.
 */
#include "serial/port_records.hpp"

#include <cstdio>

namespace brisolt::serial {

std::optional<int> parse_hex16(const std::optional<std::string>& text) {
  // Four digits at most keep the value within 0xFFFF, so the sum below cannot overflow.
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  int value = 0;
  for (char c : *text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    // "0403" runs through 0, 4, 64 and ends at 1027.
    value = value * 16 + digit;
  }
  return value;
}

std::string usb_hwid(int vid, int pid, const std::optional<std::string>& serial,
                     const std::optional<std::string>& location) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(vid), static_cast<unsigned>(pid));
  std::string hwid = "USB VID:PID=";
  hwid += ids;
  // An empty serial number counts as none.
  if (serial && !serial->empty()) hwid += " SER=" + *serial;
  if (location) hwid += " LOCATION=" + *location;
  return hwid;
}

std::optional<std::string> uevent_device_name(std::string_view uevent) {
  while (!uevent.empty()) {
    const auto end = uevent.find('\n');
    const std::string_view line = uevent.substr(0, end);
    // 8 is the length of "DEVNAME="; a line with nothing after it is passed over and the search
    // goes on.
    if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) return std::string(line.substr(8));
    if (end == std::string_view::npos) break;
    uevent.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace brisolt::serial
