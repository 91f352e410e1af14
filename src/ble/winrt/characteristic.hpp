#pragma once

// One characteristic of the link: its notifications and its writes, and a
// GATT operation's status as the host's failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ble/ble_platform.hpp"
#include "ble/winrt/com.hpp"

namespace brisolt::ble::winrt {

// A GATT status other than success, thrown as `doing` failed with its
// family (unreachable, permission, the device's ATT error, ...).
[[noreturn]] void fail_status(const std::string& doing, Gatt::GattCommunicationStatus status,
                              std::optional<int> att_error = std::nullopt);

// Throws unless `result` (a GATT result with a status) is there and
// succeeded.
template <class Result>
void require_success(Result* result, const std::string& doing) {
  if (!result) fail(doing + " failed: the system gave no result.", "BLE GATT failure");
  Gatt::GattCommunicationStatus status = Gatt::GattCommunicationStatus_Success;
  check(result->get_Status(&status), doing);
  if (status != Gatt::GattCommunicationStatus_Success) fail_status(doing, status);
}

// The notify calls take `uuid`, the characteristic as the host named it,
// for their texts.
class Characteristic {
 public:
  Characteristic(Com<Gatt::IGattCharacteristic> gatt, uint32_t properties)
      : gatt_(std::move(gatt)), properties_(properties) {}
  Characteristic(const Characteristic&) = delete;
  Characteristic& operator=(const Characteristic&) = delete;

  // Notifications where it notifies, else indications: the callback is in
  // place before the device is asked, and replaces one there was.
  void subscribe(const std::string& uuid, NotificationCallback callback);
  // Ends the subscription there is, and asks the device to stop.
  void unsubscribe(const std::string& uuid);
  // Silences the callback; it runs no more once this returns. Asks the
  // device nothing.
  void end_subscription() noexcept;
  void write(std::span<const uint8_t> bytes, bool with_response);

 private:
  struct Subscription;

  Com<Gatt::IGattCharacteristic> gatt_;
  uint32_t properties_;
  std::shared_ptr<Subscription> subscription_;
  EventRegistrationToken value_changed_{};
};

}  // namespace brisolt::ble::winrt
