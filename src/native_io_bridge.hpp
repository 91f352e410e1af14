#pragma once

#include "ble/ble_channel.hpp"
#include "can/can_monitor.hpp"
#include "can/isotp_session.hpp"
#include "can/j1939_session.hpp"
#include "host_link/action_table.hpp"
#include "host_link/line_sink.hpp"
#include "host_link/status.hpp"
#include "serial/serial_channel.hpp"

namespace brisolt {

// Owns at most one channel of each kind and fills the action table with
// their operations. Only the request thread calls into it.
class NativeIoBridge {
 public:
  NativeIoBridge(host_link::StartupState startup, host_link::LineSink& out);

  void register_actions(host_link::ActionTable& table);

  // The orderly shutdown: releases BLE, serial, the CAN monitor, ISO-TP and
  // J1939, in that order. A failure ends it there and escapes; the system
  // reclaims what was not released.
  void close();

 private:
  host_link::StartupState startup_;
  ble::BleChannel ble_;
  serial::SerialChannel serial_;
  can::CanMonitor can_monitor_;
  can::IsotpSession isotp_;
  can::J1939Session j1939_;
};

// Settles the BLE and serial support once.
host_link::StartupState probe_startup();

}  // namespace brisolt
