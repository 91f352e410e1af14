#pragma once

// The device's GATT services as the runtime gives them, uncached: the
// service map in handle order, and the characteristic of a UUID.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_platform.hpp"
#include "ble/winrt/characteristic.hpp"
#include "ble/winrt/com.hpp"
#include "ble/winrt/connect_attempt.hpp"
#include "ble/winrt/device.hpp"

namespace brisolt::ble::winrt {

class GattTable {
 public:
  // Every service of `device` with its characteristics, as a step of the
  // connect. The services stay open while the table holds them.
  void read(const Device& device, const ConnectAttempt& attempt);
  // In handle order, each one's characteristics too; kept by close().
  const std::vector<ServiceInfo>& services() const { return services_; }
  // The first characteristic in handle order whose UUID is `uuid` in any
  // of its forms; none when there is none.
  Characteristic* find(const std::string& uuid);
  // Ends every subscription and lets the characteristics and services go;
  // never fails.
  void close() noexcept;

 private:
  struct Found {
    int handle;
    Com<Gatt::IGattCharacteristic> gatt;
    uint32_t properties;
  };

  void add_service(const Com<Gatt::IGattDeviceService>& service, std::optional<int> write_size,
                   const ConnectAttempt& attempt, std::vector<Found>& found);
  void index(std::vector<Found> found);

  std::vector<Com<Gatt::IGattDeviceService>> held_;
  std::map<std::string, Characteristic> characteristics_;  // by full UUID
  std::vector<ServiceInfo> services_;
};

}  // namespace brisolt::ble::winrt
