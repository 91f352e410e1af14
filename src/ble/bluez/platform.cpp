#include "ble/bluez/platform.hpp"

#include <utility>

#include "ble/bluez/adapter.hpp"
#include "ble/bluez/errors.hpp"
#include "ble/bluez/link.hpp"
#include "ble/bluez/sdbus_bus.hpp"
#include "ble/bluez/session.hpp"

namespace brisolt::ble {

namespace {

using bluez::Clock;
using bluez::fail;

class BluezPlatform final : public BlePlatform {
 public:
  explicit BluezPlatform(std::function<std::unique_ptr<bluez::Bus>()> open_bus) : open_bus_(std::move(open_bus)) {}

  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) override {
    auto& session = *this->session();
    bluez::Adapter adapter(session, bluez::choose_adapter(session.managed_objects("scan")));
    adapter.start_discovery("scan");
    std::vector<AdvertisedDevice> devices;
    try {
      session.wait(Clock::now() + duration, [] { return false; });
      if (!session.bluez_present()) {
        fail("BLE scan failed: BlueZ left the system bus during the scan (not available).", "not available");
      }
      // Read while discovery runs: BlueZ forgets the signal strength once it stops.
      const auto objects = session.managed_objects("scan");
      const auto heard = session.with_devices([](bluez::DeviceCache& cache) { return cache.heard(); });
      for (const auto& path : heard) {
        const auto found = objects.find(path);
        if (found == objects.end()) continue;
        if (const auto* device = bluez::interface_of(found->second, bluez::DEVICE)) {
          devices.push_back(bluez::advertised(path, *device));
        }
      }
    } catch (...) {
      adapter.stop_discovery();
      throw;
    }
    adapter.stop_discovery();
    return devices;
  }

  std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                         bool pair) override {
    return std::make_unique<bluez::BluezClient>(session(), target, timeout, pair);
  }

 private:
  std::shared_ptr<bluez::Session> session() {
    if (!session_ || session_->broken()) {
      std::unique_ptr<bluez::Bus> bus;
      try {
        bus = open_bus_();
      } catch (const sdbus::Error& error) {
        fail("BlueZ is not available: the system bus cannot be reached (" + error.getMessage() + ").",
             "not available");
      }
      session_ = std::make_shared<bluez::Session>(std::move(bus));
    }
    return session_;
  }

  std::function<std::unique_ptr<bluez::Bus>()> open_bus_;
  std::shared_ptr<bluez::Session> session_;
};

}  // namespace

std::unique_ptr<BlePlatform> make_bluez_platform() { return make_bluez_platform(bluez::open_system_bus); }

std::unique_ptr<BlePlatform> make_bluez_platform(std::function<std::unique_ptr<bluez::Bus>()> open_bus) {
  return std::make_unique<BluezPlatform>(std::move(open_bus));
}

}  // namespace brisolt::ble
