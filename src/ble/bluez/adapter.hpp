#pragma once

// org.bluez.Adapter1: which adapter the bridge uses, and its discovery.

#include <string>

#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez {

class Session;

// The path of the first powered adapter in `objects`, in numeric order of
// the hci index (hci2 before hci10). Fails with "powered off" only when
// every adapter is off, and with "Bluetooth adapter is not available: ..."
// when BlueZ lists none.
std::string choose_adapter(const ManagedObjects& objects);

class Adapter {
 public:
  Adapter(Session& session, std::string path) : session_(session), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Starts an LE discovery that reports every advertisement; the devices
  // heard under this adapter from now on are collected in the session's
  // device cache until stop_discovery(). Failures are reported as `doing`.
  void start_discovery(const std::string& doing);
  // Ends the discovery the bridge started; never fails.
  void stop_discovery() noexcept;

 private:
  Session& session_;
  std::string path_;
};

}  // namespace brisolt::ble::bluez
