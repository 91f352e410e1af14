#include "native_io_bridge.hpp"

#include "ble/ble_support.hpp"
#include "host_link/status.hpp"

namespace brisolt {

StartupState probe_startup() {
  StartupState state;
  state.ble_import_error = ble::probe_ble_support();
  state.serial_import_error = serial::probe_serial_support();
  return state;
}

NativeIoBridge::NativeIoBridge(const StartupState& startup, host_link::LineSink& out)
    : ble_(startup.ble_import_error, out), serial_(startup.serial_import_error, out),
      can_monitor_(can::system_socket_api(), out), isotp_(can::system_socket_api()),
      j1939_(can::system_socket_api()) {}

void NativeIoBridge::register_actions(host_link::ActionTable& table) {
  table.set("status", [this](const host_link::Request&) { return status(host_link::os_identity()); });
  for (host_link::Channel* channel : channels_) channel->register_actions(table);
}

host_link::Reply NativeIoBridge::status(const host_link::OsIdentity& os) const {
  return host_link::status_report(os, std::span<const host_link::Channel* const>(channels_.data(), channels_.size()));
}

void NativeIoBridge::close() noexcept {
  for (host_link::Channel* channel : channels_) channel->close();
}

}  // namespace brisolt
