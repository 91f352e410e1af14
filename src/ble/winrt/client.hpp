#pragma once

// The GATT client of one device over the Windows Runtime: the connect
// within its time-out (the adapter, the device, pairing, the session, the
// services), then notifications and writes by characteristic UUID.

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "ble/ble_platform.hpp"
#include "ble/winrt/characteristic.hpp"
#include "ble/winrt/connect_attempt.hpp"
#include "ble/winrt/device.hpp"
#include "ble/winrt/gatt_table.hpp"

namespace brisolt::ble::winrt {

class WinrtClient final : public BleClient {
 public:
  WinrtClient(ConnectTarget target, std::chrono::milliseconds timeout, bool pair);
  ~WinrtClient() override;

  void connect() override;
  bool is_connected() override;
  std::vector<ServiceInfo> services() override;
  void start_notify(const std::string& uuid, NotificationCallback callback) override;
  void stop_notify(const std::string& uuid) override;
  void write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) override;
  // Closing every object of the link is how a Windows client lets a device
  // go; nothing waits for the radio.
  void disconnect(bool await_link) override;

 private:
  void establish(const ConnectAttempt& attempt);
  Characteristic& find(const std::string& uuid);
  void release() noexcept;

  const ConnectTarget target_;
  const std::chrono::milliseconds timeout_;
  const bool pair_;
  Device device_;
  GattTable gatt_;
};

}  // namespace brisolt::ble::winrt
