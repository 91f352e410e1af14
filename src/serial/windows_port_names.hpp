#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// Windows' rules for port names and device ids, as text: they need no
// Windows API, so they build and are tested on every system.

// What a Windows device instance id says of a USB device:
// "USB\VID_0403&PID_6001\A50285BI" gives 0x0403, 0x6001 and "A50285BI".
// The ids are read from any bus's instance id that carries VID_ and PID_
// (FTDIBUS\VID_0403+PID_6001+...); the serial number only from a USB one
// whose last part is the device's own (an id the system made up for a device
// without a serial number holds "&", as does an interface of a composite
// device).
struct InstanceIds {
  std::optional<int> vid;
  std::optional<int> pid;
  std::optional<std::string> serial_number;
};
InstanceIds parse_instance_id(std::string_view instance_id);

// How the host's port text is taken on Windows, decided from the text alone
// so that nothing is opened or probed that is not a port.
enum class PortTextKind {
  device_name,  // "COM3", or "\\.\COM12": a bare name in the device namespace
  other,        // "C:\dir\file", "COM3.txt", "\\.\pipe\x", "\\server\share": refused unexamined
};
struct PortText {
  PortTextKind kind;
  std::string name;  // the bare device name for device_name
};
PortText classify_port_text(std::string_view path);

// The path that opens a device name in the device namespace ("\\.\COM3"),
// which every name needs from COM10 on.
std::string device_namespace_path(std::string_view name);

// ASCII case-insensitive equality, as Windows compares device names.
bool same_device_name(std::string_view a, std::string_view b);

// The ports SetupAPI listed, followed by those of the SERIALCOMM entries
// (registry device name, port name) that it missed, in the registry's order.
// A port known only from the registry is described by its name, its hwid is
// the registry's device name ("\Device\Serial0"), and the rest is unknown.
std::vector<PortInfo> merge_port_lists(std::vector<PortInfo> listed,
                                       const std::vector<std::pair<std::string, std::string>>& serialcomm);

}  // namespace brisolt::serial
