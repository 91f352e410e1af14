#include "native_io_bridge.hpp"

#include "ble/ble_support.hpp"
#include "can/can_interfaces.hpp"

namespace brisolt {

host_link::StartupState probe_startup() {
  host_link::StartupState state;
  state.ble_import_error = ble::probe_ble_support();
  state.serial_import_error = serial::probe_serial_support();
  return state;
}

NativeIoBridge::NativeIoBridge(host_link::StartupState startup, host_link::LineSink& out)
    : startup_(std::move(startup)), ble_(startup_.ble_import_error, out), serial_(startup_.serial_import_error, out),
      can_monitor_(can::system_socket_api(), out),
      isotp_(can::system_socket_api()),
      j1939_(can::system_socket_api()) {}

void NativeIoBridge::register_actions(host_link::ActionTable& table) {
  table.set("status", [this](const host_link::Request&) {
    return host_link::status_report(startup_, host_link::os_identity());
  });
  ble_.register_actions(table);
  serial_.register_actions(table);
  can::register_interface_actions(table);
  can_monitor_.register_actions(table);
  isotp_.register_actions(table);
  j1939_.register_actions(table);
}

void NativeIoBridge::close() {
  const host_link::Request none = host_link::Request::object();
  ble_.close();
  serial_.disconnect_serial(none);
  can_monitor_.disconnect_can(none);
  isotp_.disconnect_isotp(none);
  j1939_.disconnect_j1939(none);
}

}  // namespace brisolt
