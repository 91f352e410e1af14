// The parsers of sysfs text: interface-type files of the CAN enumeration,
// USB id attributes and uevent files of the serial enumeration.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "can/can_interfaces.hpp"
#include "serial/port_enumeration.hpp"
#include "serial/port_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto type = brisolt::can::parse_interface_type(text)) {
    // Only ASCII decimal text with blanks around it is a type.
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    if (std::to_string(*type).size() > text.size() + 1) std::abort();
  }

  if (const auto id = brisolt::serial::parse_hex16(std::string(text))) {
    if (*id < 0 || *id > 0xFFFF || size == 0 || size > 4) std::abort();
  }

  if (const auto name = brisolt::serial::uevent_device_name(text)) {
    if (name->empty() || name->find('\n') != std::string::npos || text.find("DEVNAME=" + *name) == std::string::npos)
      std::abort();
  }
  return 0;
}
