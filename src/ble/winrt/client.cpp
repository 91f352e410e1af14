/*
 * Drives one device link from connect to release, with the device and its GATT table as the shared
 * state. Connecting runs a fixed sequence under one attempt, and a failure at any step releases
 * what was opened. Later calls look up a characteristic by UUID and hand the work to it.
 */
#include "ble/winrt/client.hpp"

#include <algorithm>
#include <utility>

#include "ble/winrt/adapter.hpp"
#include "ble/winrt/pairing.hpp"

namespace brisolt::ble::winrt {

WinrtClient::WinrtClient(ConnectTarget target, std::chrono::milliseconds timeout, bool pair)
    : target_(std::move(target)), timeout_(timeout), pair_(pair) {}

WinrtClient::~WinrtClient() { release(); }

void WinrtClient::connect() {
  enter_apartment();
  try {
    establish(ConnectAttempt(target_.address, timeout_));
  } catch (...) {
    release();
    throw;
  }
}

void WinrtClient::establish(const ConnectAttempt& attempt) {
  // The adapter check gets the shorter of two limits: with 4 seconds left in the attempt it gets
  // 4, with 30 it gets 10.
  require_usable_adapter(std::min(attempt.deadline(), Clock::now() + QUICK_CALL));
  const auto address = parse_address(target_.address);
  if (!address) fail("BLE device " + attempt.target_name() + " was not found.", "not found");
  device_.open(*address, attempt);
  device_.watch_status(attempt);
  if (pair_) pair(device_, attempt);
  device_.open_session(attempt);
  gatt_.read(device_, attempt);
  device_.confirm_connected(attempt);
}

bool WinrtClient::is_connected() { return device_.connected(); }

std::vector<ServiceInfo> WinrtClient::services() { return gatt_.services(); }

void WinrtClient::start_notify(const std::string& uuid, NotificationCallback callback) {
  // Apartment membership belongs to a thread, and this call may come from another one than
  // connect() did.
  enter_apartment();
  find(uuid).subscribe(uuid, std::move(callback));
}

void WinrtClient::stop_notify(const std::string& uuid) {
  enter_apartment();
  find(uuid).unsubscribe(uuid);
}

void WinrtClient::write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) {
  enter_apartment();
  find(uuid).write(bytes, with_response);
}

void WinrtClient::disconnect(bool) { release(); }

Characteristic& WinrtClient::find(const std::string& uuid) {
  // The table is consulted only while the device is open, so a released link reports "not found".
  Characteristic* found = device_.is_open() ? gatt_.find(uuid) : nullptr;
  if (found == nullptr) fail("BLE characteristic " + uuid + " was not found on the device.", "not found");
  return *found;
}

void WinrtClient::release() noexcept {
  // The GATT objects go before the device they were read from. This runs after a failed connect,
  // on disconnect and again in the destructor, so both closes must bear repeating.
  gatt_.close();
  device_.close();
}

}  // namespace brisolt::ble::winrt
