/*
 * Hands out scans and clients that share one Session, opened on first use and replaced when a
 * later request finds it broken. A scan lets discovery run for its duration, then matches the
 * paths heard against a fresh object snapshot to build the records. Making a client only ties it
 * to the shared session; connecting is left to the client. The reachability check uses a bus of
 * its own, dropped on return.
 */
#include "ble/bluez/platform.hpp"

#include <utility>

#include "ble/bluez/adapter.hpp"
#include "ble/bluez/client.hpp"
#include "ble/bluez/errors.hpp"
#include "ble/bluez/sdbus_bus.hpp"
#include "ble/bluez/session.hpp"

namespace brisolt::ble::bluez {

namespace {

class BluezPlatform final : public BlePlatform {
 public:
  explicit BluezPlatform(std::function<std::unique_ptr<Bus>()> open_bus) : open_bus_(std::move(open_bus)) {}

  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) override {
    auto& session = *this->session();
    Adapter adapter(session, choose_adapter(session.managed_objects("scan")));
    adapter.start_discovery("scan");
    std::vector<AdvertisedDevice> devices;
    try {
      // The predicate is never true, so hearing a device does not end the scan early.
      session.wait(Clock::now() + duration, [] { return false; });
      if (!session.bluez_present()) {
        fail("BLE scan failed: BlueZ left the system bus during the scan (not available).", "not available");
      }
      // Read while discovery runs: BlueZ forgets the signal strength once it stops.
      const auto objects = session.managed_objects("scan");
      const auto heard = session.with_devices([](DeviceCache& cache) { return cache.heard(); });
      for (const auto& path : heard) {
        const auto found = objects.find(path);
        // A device heard earlier may have been removed since; it is skipped, and the rest keep the
        // order first heard.
        if (found == objects.end()) continue;
        if (const auto* device = interface_of(found->second, DEVICE)) {
          devices.push_back(advertised(path, *device));
        }
      }
    } catch (...) {
      // Discovery is stopped on the failure path too, before the error goes on to the caller.
      adapter.stop_discovery();
      throw;
    }
    adapter.stop_discovery();
    return devices;
  }

  std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                         bool pair) override {
    return std::make_unique<BluezClient>(session(), target, timeout, pair);
  }

 private:
  std::shared_ptr<Session> session() {
    // Clients hold their own shared_ptr, so replacing a broken session here does not destroy it
    // under them.
    if (!session_ || session_->broken()) {
      std::unique_ptr<Bus> bus;
      try {
        bus = open_bus_();
      } catch (const sdbus::Error& error) {
        fail("BlueZ is not available: the system bus cannot be reached (" + error.getMessage() + ").", "not available");
      }
      // Reached only once a bus is open; after a failed open session_ is unchanged and the next
      // request tries again.
      session_ = std::make_shared<Session>(std::move(bus));
    }
    return session_;
  }

  std::function<std::unique_ptr<Bus>()> open_bus_;
  std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<BlePlatform> make_bluez_platform() { return make_bluez_platform(open_system_bus); }

bool bluez_reachable(const std::function<std::unique_ptr<Bus>()>& open_bus) {
  try {
    const auto bus = open_bus();
    return !bus->bluez_owner().empty() || bus->bluez_activatable();
  } catch (const std::exception&) {
    // Any failure to reach the bus means the same to the host.
    return false;
  }
}

std::unique_ptr<BlePlatform> make_bluez_platform(std::function<std::unique_ptr<Bus>()> open_bus) {
  return std::make_unique<BluezPlatform>(std::move(open_bus));
}

}  // namespace brisolt::ble::bluez
