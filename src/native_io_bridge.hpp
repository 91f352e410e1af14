#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/os_identity.hpp"
#include "host_link/transport/line_sink.hpp"

namespace brisolt {

// Settled once at start-up; none means the support is usable.
struct StartupState {
  std::optional<std::string> ble_import_error;
  std::optional<std::string> serial_import_error;
};

// Settles the BLE and serial support once.
StartupState probe_startup();

using Channels = std::vector<std::unique_ptr<host_link::Channel>>;

// This system's channels in the order of the status report and of the
// shutdown: BLE, serial, then the CAN channels (on Linux the interface list,
// the monitor, ISO-TP and J1939; elsewhere the CAN channels that report
// themselves unavailable).
Channels make_channels(const StartupState& startup, host_link::LineSink& out);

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
  Channels channels_;
};

}  // namespace brisolt
