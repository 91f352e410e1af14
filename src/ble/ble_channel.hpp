#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/ble_platform.hpp"
#include "ble/notification_reader.hpp"
#include "host_link/process/stop_signal.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/transport/event_relay.hpp"
#include "host_link/transport/line_sink.hpp"

namespace brisolt::ble {

inline constexpr std::string_view DEVICE_ID_REQUIRED = "A bounded BLE device identifier is required.";
inline constexpr std::string_view NOT_CONNECTED = "No BLE device is connected.";
inline constexpr std::string_view NOTIFY_UUID_REQUIRED = "A bounded notification characteristic UUID is required.";
inline constexpr std::string_view WRITE_BOUND = "BLE write is empty or exceeds 4096 bytes.";
inline constexpr std::string_view UNNAMED_DEVICE = "Unnamed BLE device";

inline constexpr double SCAN_DEFAULT_SECONDS = 5, SCAN_MIN_SECONDS = 1, SCAN_MAX_SECONDS = 15;
inline constexpr double CONNECT_DEFAULT_SECONDS = 20, CONNECT_MIN_SECONDS = 2, CONNECT_MAX_SECONDS = 60;
inline constexpr size_t DEVICE_ID_LIMIT = 256;    // code points
inline constexpr size_t NOTIFY_UUID_LIMIT = 128;  // code points
inline constexpr size_t BLE_WRITE_LIMIT = 4096;   // bytes
inline constexpr int RSSI_WHEN_UNKNOWN = -999;    // how a device without RSSI sorts

// Discovery with its device cache, and one GATT link whose notifications
// become "data" events: through a notification socket that a reader of the
// channel's own reads where the layer grants one, else through the layer's
// callbacks and the link's relay. Only the request thread calls the
// actions; the readers and the callbacks only write events, and never after
// the response to the stop_notify or disconnect that ended them.
class BleChannel final : public host_link::Channel {
 public:
  // Runs on BlueZ.
  BleChannel(std::optional<std::string> import_error, host_link::LineSink& out);
  BleChannel(std::optional<std::string> import_error, host_link::LineSink& out, std::unique_ptr<BlePlatform> platform);
  // Drops the link, ignoring a failure.
  ~BleChannel();
  BleChannel(const BleChannel&) = delete;
  BleChannel& operator=(const BleChannel&) = delete;

  // Adds scan_ble, connect_ble, start_notify, stop_notify, write_ble and
  // disconnect_ble.
  void register_actions(host_link::ActionTable& table) override;
  // "ble": usable or not, with the text saying why not.
  void report_status(host_link::Reply& status, const host_link::OsIdentity& os) const override;

  host_link::Reply scan_ble(const host_link::Request& request);
  host_link::Reply connect_ble(const host_link::Request& request);
  host_link::Reply start_notify(const host_link::Request& request);
  host_link::Reply stop_notify(const host_link::Request& request);
  host_link::Reply write_ble(const host_link::Request& request);
  host_link::Reply disconnect_ble(const host_link::Request& request);
  // Shutdown: as disconnect_ble, but without waiting for the device's link
  // to go down; the bridge is leaving and nobody waits for the answer. A
  // failure to drop the link is ignored (the system drops it with the
  // bridge's bus connection).
  void close() noexcept override;

  // The cache of the last successful scan, by device id.
  const std::map<std::string, DeviceHandle>& ble_devices() const { return ble_devices_; }

 private:
  void require_support() const;
  BleClient& connected_client();
  // Silences the link's callbacks and readers, clears the slot, then disconnects.
  void release_client(bool await_link = true);
  // A notification socket of the link was closed by the layer: the link is gone.
  bool socket_lost() const;

  std::optional<std::string> import_error_;
  host_link::LineSink& out_;
  std::unique_ptr<BlePlatform> platform_;
  std::map<std::string, DeviceHandle> ble_devices_;
  // The link's notifications on their way to the host; stopped before the
  // link is dropped, so that a callback still running then writes nothing,
  // and let go after the client (see release_client).
  std::shared_ptr<host_link::EventRelay> link_events_;
  std::unique_ptr<BleClient> ble_client_;
  // The link's notification sockets, each with its reader, by the full form
  // of the characteristic's UUID; stopped and closed before the link is
  // dropped.
  std::map<std::string, std::unique_ptr<NotificationReader>> socket_readers_;
  bool socket_lost_ = false;  // a reader let go by stop_notify had found its socket closed
};

}  // namespace brisolt::ble
