#pragma once

// The BLE layer the channel runs on: discovery of advertising devices and a
// GATT client for one device. On Linux it is BlueZ over the system D-Bus
// (bluez/platform.hpp), on Windows the Windows Runtime (winrt/platform.hpp);
// tests use a fake. Failures are thrown as
// std::runtime_error whose text holds the family word the host's failure
// code is derived from ("not available", "powered off", "permission",
// "not found", "timeout").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisolt::ble {

// What a later connect needs to reach a device that discovery reported.
struct DeviceHandle {
  std::string key;      // the layer's own key for the device (BlueZ: its object path)
  std::string address;  // may be empty
};

// One device heard during a discovery, with its latest advertisement data.
struct AdvertisedDevice {
  DeviceHandle handle;
  std::optional<std::string> name;
  std::optional<std::string> local_name;
  std::optional<int> rssi;  // dBm
  std::vector<std::string> service_uuids;
  std::vector<uint16_t> manufacturer_ids;  // company identifiers, in the layer's order
};

struct CharacteristicInfo {
  std::string uuid;
  int handle = 0;
  std::vector<std::string> properties;
  std::optional<int> maximum_write_size;  // one write without response
};

struct ServiceInfo {
  std::string uuid;
  int handle = 0;
  std::vector<CharacteristicInfo> characteristics;
};

// Receives the value of every notification, in order. May run on the
// layer's own thread. The layer destroys a callback under no lock of its
// own: what the callback holds may take locks as it goes.
using NotificationCallback = std::function<void(std::span<const uint8_t> value)>;

// A characteristic's notifications as a socket of the layer's own (BlueZ's
// AcquireNotify): each value arrives as one packet of at most `mtu` bytes,
// in order, and the subscription lasts until the socket is closed or the
// layer closes its end (the link is gone). The descriptor is the caller's.
struct NotificationSocket {
  int fd = -1;
  size_t mtu = 0;
};

// A device reached through a discovery's handle or, without one, by address.
struct ConnectTarget {
  std::optional<DeviceHandle> device;
  std::string address;  // the handle's address, or the text given as one
};

// A GATT client for one device. Its calls come from one thread (the
// request thread); callbacks may come from the layer's own thread.
class BleClient {
 public:
  virtual ~BleClient() = default;
  // Connects (pairing first when the client was made to pair) and waits
  // until the services are known, within the client's time-out.
  virtual void connect() = 0;
  virtual bool is_connected() = 0;
  // In handle order.
  virtual std::vector<ServiceInfo> services() = 0;
  // The callback is in place before the device is asked to notify.
  virtual void start_notify(const std::string& characteristic_uuid, NotificationCallback callback) = 0;
  // Subscribes through a socket where the layer has one for the
  // characteristic; none where it has no such way, or refuses it for this
  // characteristic now (start_notify() is then the way). Throws as
  // start_notify() does when the link is gone.
  virtual std::optional<NotificationSocket> acquire_notify(const std::string& /*characteristic_uuid*/) {
    return std::nullopt;
  }
  virtual void stop_notify(const std::string& characteristic_uuid) = 0;
  virtual void write(const std::string& characteristic_uuid, std::span<const uint8_t> bytes, bool with_response) = 0;
  // Drops the link; no callback runs once it has returned, even when it
  // throws. With `await_link` false the device is asked to disconnect and
  // the call returns without waiting for the link to go down (shutdown).
  virtual void disconnect(bool await_link) = 0;
};

class BlePlatform {
 public:
  virtual ~BlePlatform() = default;
  // Listens for `duration`, then returns the devices heard meanwhile, in the
  // order they were first heard.
  virtual std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) = 0;
  // Makes a client without connecting it.
  virtual std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                                 bool pair) = 0;
  // Why BLE cannot be used now (no adapter, its radio off, no permission),
  // in the words of the failure a scan would give; none when it can, or
  // when the layer cannot tell without trying (BlueZ).
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
};

}  // namespace brisolt::ble
