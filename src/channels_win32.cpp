/*
 * Builds the channel list for Windows, where a single CanUnavailable stands in for the
 * socket-based CAN channels.
 */
#include "ble/ble_channel.hpp"
#include "can/can_unavailable.hpp"
#include "native_io_bridge.hpp"
#include "serial/serial_channel.hpp"

namespace brisolt {

Channels make_channels(const StartupState& startup, host_link::LineSink& out) {
  Channels channels;
  channels.push_back(std::make_unique<ble::BleChannel>(startup.ble_import_error, out));
  channels.push_back(std::make_unique<serial::SerialChannel>(startup.serial_import_error, out));
  // Needs neither a socket API nor the sink.
  channels.push_back(std::make_unique<can::CanUnavailable>());
  return channels;
}

}  // namespace brisolt
