#include "ble/winrt/platform.hpp"

#include "ble/winrt/adapter.hpp"
#include "ble/winrt/client.hpp"
#include "ble/winrt/com.hpp"
#include "ble/winrt/discovery.hpp"
#include "ble/winrt/runtime_classes.hpp"
#include "host_link/process/termination.hpp"

namespace brisolt::ble {

namespace {

class WinrtPlatform final : public BlePlatform {
 public:
  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) override {
    return winrt::discover_devices(duration);
  }

  std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                         bool pair) override {
    return std::make_unique<winrt::WinrtClient>(target, timeout, pair);
  }

  std::optional<std::string> unavailable() override {
    try {
      winrt::enter_apartment();
      winrt::require_usable_adapter(winrt::Clock::now() + winrt::QUICK_CALL);
      return std::nullopt;
    } catch (const host_link::ShutdownInProgress&) {
      throw;
    } catch (const std::exception& failure) {
      return std::string(failure.what());
    }
  }
};

}  // namespace

std::unique_ptr<BlePlatform> make_winrt_platform() { return std::make_unique<WinrtPlatform>(); }

std::optional<std::string> winrt_ble_missing() {
  using namespace winrt;
  try {
    enter_apartment();
    activation_factory<Bt::IBluetoothAdapterStatics>(ADAPTER_CLASS, "Finding the Bluetooth adapter");
    activation_factory<Bt::IBluetoothLEDeviceStatics>(DEVICE_CLASS, "Finding the Bluetooth LE devices");
    return std::nullopt;
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
}

}  // namespace brisolt::ble
