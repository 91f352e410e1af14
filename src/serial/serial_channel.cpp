#include "serial/serial_channel.hpp"

#include <libudev.h>

namespace brisolt::serial {

std::optional<std::string> probe_serial_support() {
  udev* context = udev_new();
  if (context == nullptr) {
    return "Serial support is not installed: the device enumeration library could not be initialised. "
           "Install libudev (apt install libudev1) and make /sys readable.";
  }
  udev_unref(context);
  return std::nullopt;
}

SerialChannel::SerialChannel(std::optional<std::string> import_error, host_link::LineSink& out)
    : import_error_(std::move(import_error)), out_(out) {}

void SerialChannel::register_actions(host_link::ActionTable&) {}

}  // namespace brisolt::serial
