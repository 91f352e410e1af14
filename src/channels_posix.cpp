/*
 * Builds the channel list for POSIX systems: BLE, serial and four CAN channels that work on the
 * system's sockets.
 */
#include "ble/ble_channel.hpp"
#include "can/can_interfaces.hpp"
#include "can/can_monitor.hpp"
#include "can/isotp_session.hpp"
#include "can/j1939_session.hpp"
#include "can/socket_api.hpp"
#include "native_io_bridge.hpp"
#include "serial/serial_channel.hpp"

namespace brisolt {

Channels make_channels(const StartupState& startup, host_link::LineSink& out) {
  Channels channels;
  // A start-up import error is handed to the channel, not tested here, so the channel joins the
  // list either way.
  channels.push_back(std::make_unique<ble::BleChannel>(startup.ble_import_error, out));
  channels.push_back(std::make_unique<serial::SerialChannel>(startup.serial_import_error, out));
  // The four CAN channels refer to one static SocketApi, which none of them owns.
  channels.push_back(std::make_unique<can::CanInterfaces>(can::system_socket_api()));
  channels.push_back(std::make_unique<can::CanMonitor>(can::system_socket_api(), out));
  channels.push_back(std::make_unique<can::IsotpSession>(can::system_socket_api()));
  channels.push_back(std::make_unique<can::J1939Session>(can::system_socket_api()));
  return channels;
}

}  // namespace brisolt
