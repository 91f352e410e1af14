#pragma once

#include <array>
#include <optional>
#include <string>

#include "ble/ble_channel.hpp"
#include "can/can_interfaces.hpp"
#include "can/can_monitor.hpp"
#include "can/isotp_session.hpp"
#include "can/j1939_session.hpp"
#include "host_link/action_table.hpp"
#include "host_link/channel.hpp"
#include "host_link/line_sink.hpp"
#include "host_link/support.hpp"
#include "serial/serial_channel.hpp"

namespace brisolt {

// Settled once at start-up; none means the support is usable.
struct StartupState {
  std::optional<std::string> ble_import_error;
  std::optional<std::string> serial_import_error;
};

// Settles the BLE and serial support once.
StartupState probe_startup();

// Owns at most one channel of each kind and fills the action table with
// their operations. Only the request thread calls into it.
class NativeIoBridge {
 public:
  NativeIoBridge(const StartupState& startup, host_link::LineSink& out);

  // "status" and every channel's actions.
  void register_actions(host_link::ActionTable& table);

  // The "status" result for `os`.
  host_link::Reply status(const host_link::OsIdentity& os) const;

  // The orderly shutdown: releases BLE, serial, the CAN monitor, ISO-TP and
  // J1939, in that order. Never fails.
  void close() noexcept;

 private:
  ble::BleChannel ble_;
  serial::SerialChannel serial_;
  can::CanInterfaces can_interfaces_;
  can::CanMonitor can_monitor_;
  can::IsotpSession isotp_;
  can::J1939Session j1939_;
  // In the order of the status report and of the shutdown.
  const std::array<host_link::Channel*, 6> channels_{&ble_, &serial_, &can_interfaces_, &can_monitor_, &isotp_, &j1939_};
};

}  // namespace brisolt
