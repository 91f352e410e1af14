#pragma once

// The runtime's objects of one link: the LE device, the watch on its
// connection status, and the GATT session that keeps the link up while the
// bridge holds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "ble/winrt/com.hpp"
#include "ble/winrt/connect_attempt.hpp"

namespace brisolt::ble::winrt {

class Device {
 public:
  Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { close(); }

  // The device at `address`; fails "not found" when Windows has none there.
  void open(uint64_t address, const ConnectAttempt& attempt);
  // From now on the link's status is the one the runtime last reported.
  void watch_status(const ConnectAttempt& attempt);
  // A GATT session where this Windows gives one for the device; without
  // one the connect goes on.
  void open_session(const ConnectAttempt& attempt);

  bool is_open() const { return static_cast<bool>(device_); }
  // The device's interface U, or none.
  template <class U>
  Com<U> as() const {
    return device_.as<U>();
  }
  bool connected() const { return device_ && status_->connected.load(); }
  // The most one write may carry: the session's PDU less the ATT header;
  // none without a session.
  std::optional<int> write_size() const;
  // Counts the link as up and fails "BLE link dropped" when the runtime
  // says it is down already.
  void confirm_connected(const ConnectAttempt& attempt);

  // Lets the session and the device go; never fails.
  void close() noexcept;

 private:
  // Whether the link is up, as the runtime last reported it; shared with
  // the status handler, which may outlive the device.
  struct LinkStatus {
    std::atomic<bool> connected{false};
  };

  std::shared_ptr<LinkStatus> status_;
  Com<Bt::IBluetoothLEDevice> device_;
  Com<Gatt::IGattSession> session_;
  EventRegistrationToken status_changed_{};
  bool watching_status_ = false;
};

}  // namespace brisolt::ble::winrt
