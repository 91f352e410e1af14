#pragma once

// What discovery learns from BlueZ's device objects: the devices heard
// while a discovery collects, the address of every device object BlueZ
// has, and the advertisement record of one device object.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ble/ble_platform.hpp"
#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez {

// Not thread-safe: the session calls it under its lock.
class DeviceCache {
 public:
  // The addresses of every device object in `objects`.
  void remember(const ManagedObjects& objects);
  // BlueZ added a device object (an advertisement made it known).
  void added(const std::string& path, const Properties& device);
  void removed(const std::string& path);
  // BlueZ changed properties of a device object.
  void changed(const std::string& path, const Properties& changed);
  // BlueZ went away or came back: nothing it said before holds.
  void forget();

  // The device object under `adapter` whose address is `address` (any
  // case); empty when BlueZ has told of none.
  std::string path_of(const std::string& adapter, const std::string& address) const;

  // From now on, collects the devices under `adapter` that are heard.
  void collect(const std::string& adapter);
  void stop_collecting() { collecting_.clear(); }
  // The device paths heard since collect(), in the order first heard.
  const std::vector<std::string>& heard() const { return heard_order_; }

 private:
  void note_heard(const std::string& path);

  std::map<std::string, std::string> addresses_;  // upper-case address -> device path
  std::string collecting_;                        // adapter path + "/" while a discovery collects
  std::set<std::string> heard_;
  std::vector<std::string> heard_order_;
};

// The scan record of a device object's properties.
AdvertisedDevice advertised(const std::string& path, const Properties& device);

}  // namespace brisolt::ble::bluez
