#include "ble/ble_support.hpp"

#include "host_link/failure.hpp"

namespace brisolt::ble {

// The Windows build has no Bluetooth LE layer yet: its toolchain ships no
// headers for the system's Bluetooth LE API. The text says so and holds
// none of the words that would make it a device or permission failure.
const std::string_view BLE_SUPPORT_MISSING =
    "BLE is not part of this Windows build of the bridge: it has no Bluetooth LE layer for Windows yet, "
    "so scanning and GATT links work only in the Linux build (through BlueZ).";

std::optional<std::string> probe_ble_support() { return std::string(BLE_SUPPORT_MISSING); }

namespace {

// Never reached: every BLE action refuses first because the support is missing.
class NoBlePlatform final : public BlePlatform {
 public:
  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds) override { host_link::refuse(BLE_SUPPORT_MISSING); }
  std::unique_ptr<BleClient> make_client(const ConnectTarget&, std::chrono::milliseconds, bool) override {
    host_link::refuse(BLE_SUPPORT_MISSING);
  }
};

}  // namespace

std::unique_ptr<BlePlatform> make_system_ble_platform() { return std::make_unique<NoBlePlatform>(); }

}  // namespace brisolt::ble
