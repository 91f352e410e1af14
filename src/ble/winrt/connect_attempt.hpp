#pragma once

// One connect's bound and words: every step of it (opening the device,
// pairing, the session, the services) waits until the same deadline, and
// fails as "BLE connect to <address> failed: ...".

#include <chrono>
#include <string>
#include <utility>

#include "ble/ble_text.hpp"
#include "ble/winrt/com.hpp"

namespace brisolt::ble::winrt {

class ConnectAttempt {
 public:
  // The deadline runs from now.
  ConnectAttempt(std::string target_name, std::chrono::milliseconds timeout)
      : target_name_(std::move(target_name)), timeout_(timeout), deadline_(Clock::now() + timeout) {}

  // The device as the host named it.
  const std::string& target_name() const { return target_name_; }
  Clock::time_point deadline() const { return deadline_; }

  std::string connect_failure() const { return "BLE connect to " + target_name(); }

  [[noreturn]] void connect_timeout() const {
    fail(connect_failure() + " failed: timeout after " + seconds_text(timeout_) + " seconds.", "timeout");
  }

  // Waits for one operation of the connect: its result, or the connect's
  // failure (its time-out at the deadline).
  template <class Operation>
  auto await(Operation* operation) const {
    return await_operation(operation, deadline_, connect_failure(), [this] { connect_timeout(); });
  }

 private:
  std::string target_name_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
};

}  // namespace brisolt::ble::winrt
