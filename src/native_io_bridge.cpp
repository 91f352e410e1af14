/*
 * Settles which serial and BLE support is usable, builds the channels from that, and passes
 * registration, status and shutdown on to them in the order of one list. The startup state must
 * come first, since the channels are made from it.
 */
#include "native_io_bridge.hpp"

#include "ble/ble_support.hpp"
#include "host_link/protocol/status.hpp"
#include "host_link/system/os_identity.hpp"
#include "serial/serial_channel.hpp"

namespace brisolt {

StartupState probe_startup() {
  StartupState state;
  state.ble_import_error = ble::probe_ble_support();
  state.serial_import_error = serial::probe_serial_support();
  return state;
}

NativeIoBridge::NativeIoBridge(const StartupState& startup, host_link::LineSink& out)
    : channels_(make_channels(startup, out)) {}

void NativeIoBridge::register_actions(host_link::ActionTable& table) {
  // The handler holds a pointer to this bridge, so the table must not run it once the bridge is
  // gone.
  table.set("status", [this](const host_link::Request&) { return status(host_link::os_identity()); });
  for (const auto& channel : channels_) channel->register_actions(table);
}

host_link::Reply NativeIoBridge::status(const host_link::OsIdentity& os) const {
  std::vector<const host_link::Channel*> channels;
  for (const auto& channel : channels_) channels.push_back(channel.get());
  return host_link::status_report(os, channels);
}

void NativeIoBridge::close() noexcept {
  for (const auto& channel : channels_) channel->close();
}

}  // namespace brisolt
