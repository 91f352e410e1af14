#pragma once

// org.bluez.Device1 of one device object, and its GATT objects
// (org.bluez.GattService1, org.bluez.GattCharacteristic1).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ble/ble_platform.hpp"
#include "ble/ble_text.hpp"
#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez {

class Session;

class Device {
 public:
  Device(Session& session, std::string path) : session_(session), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A boolean property of the device; nothing when BlueZ has none by that
  // name. Other failures are reported as `doing`.
  std::optional<bool> flag(const std::string& name, const std::string& doing);
  // Throw sdbus::Error as BlueZ answers.
  void pair(std::chrono::microseconds timeout);
  void connect(std::chrono::microseconds timeout);
  void disconnect(std::chrono::microseconds timeout);
  // Asks for the link to be dropped without waiting for the answer.
  void request_disconnect();
  // Gives up a pairing or a connect under way; never fails.
  void cancel(bool pairing) noexcept;

 private:
  Session& session_;
  std::string path_;
};

// The device's GATT objects as BlueZ lists them: the service map, and the
// object of a characteristic by UUID.
class GattTable {
 public:
  // Services of `device_path` in `objects`, each with its characteristics,
  // in handle order.
  std::vector<ServiceInfo> read(const ManagedObjects& objects, const std::string& device_path);
  bool empty() const { return characteristics_.empty(); }
  // The object path of the first characteristic in handle order whose UUID
  // is `uuid` in any of its forms; empty when there is none.
  std::string characteristic_path(const std::string& uuid) const;

 private:
  std::map<std::string, std::string> characteristics_;  // full lower-case UUID -> path
};

// org.bluez.GattCharacteristic1 of one characteristic object. The calls
// throw sdbus::Error as BlueZ answers.
class Characteristic {
 public:
  Characteristic(Bus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}

  void start_notify();
  // The characteristic's notification socket (AcquireNotify).
  AcquiredSocket acquire_notify();
  void stop_notify();
  void write_value(std::span<const uint8_t> bytes, bool with_response);

 private:
  Bus& bus_;
  std::string path_;
};

}  // namespace brisolt::ble::bluez
