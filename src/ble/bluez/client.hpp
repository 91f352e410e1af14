#pragma once

// The GATT client of one device over BlueZ: finding the device object,
// pairing and connecting within the time-out, the service map, and
// notifications and writes by characteristic UUID.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ble/ble_platform.hpp"
#include "ble/bluez/device.hpp"
#include "ble/bluez/session.hpp"

namespace brisolt::ble::bluez {

class BluezClient final : public BleClient {
 public:
  BluezClient(std::shared_ptr<Session> session, ConnectTarget target, std::chrono::milliseconds timeout, bool pair);
  ~BluezClient() override;

  void connect() override;
  bool is_connected() override;
  std::vector<ServiceInfo> services() override;
  void start_notify(const std::string& uuid, NotificationCallback callback) override;
  // AcquireNotify. BlueZ refuses it for a characteristic that does not
  // notify (one that only indicates), while another client (or this one)
  // has StartNotify on it or holds its socket, and a BlueZ before 5.46 has
  // no such method: those give none, for StartNotify to take over. A link
  // or a BlueZ that is gone fails as StartNotify would.
  std::optional<NotificationSocket> acquire_notify(const std::string& uuid) override;
  void stop_notify(const std::string& uuid) override;
  void write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) override;
  void disconnect(bool await_link) override;

 private:
  void establish(Device& device, Clock::time_point deadline);
  std::string locate(const ManagedObjects& objects, const std::string& adapter, Clock::time_point deadline);
  std::string characteristic_path(const std::string& uuid);
  std::string target_name() const;
  [[noreturn]] void connect_timeout();

  std::shared_ptr<Session> session_;
  ConnectTarget target_;
  std::chrono::milliseconds timeout_;
  bool pair_;
  bool pairing_ = false;  // Pair() was called and has not answered
  std::shared_ptr<LinkState> link_;
  GattTable gatt_;
  // The values followed on the bus, by characteristic path, one for each
  // StartNotify: only the request thread touches them, and they go before
  // the session whose bus they are on.
  std::map<std::string, std::unique_ptr<ValueWatch>> watches_;
};

}  // namespace brisolt::ble::bluez
