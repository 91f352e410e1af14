#include "ble/winrt/discovery.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ble/winrt/adapter.hpp"
#include "ble/winrt/com.hpp"
#include "ble/winrt/runtime_classes.hpp"
#include "host_link/process/termination.hpp"

namespace brisolt::ble::winrt {

namespace {

// The signal strength the runtime reports when it has none.
constexpr int16_t NO_SIGNAL_STRENGTH = -127;

// What one advertisement (or scan response) carries.
struct Advertisement {
  uint64_t address = 0;
  int16_t rssi = NO_SIGNAL_STRENGTH;
  std::string local_name;
  std::vector<std::string> uuids;
  std::vector<uint16_t> companies;
};

template <class T>
void add_once(std::vector<T>& list, T item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// What the watcher heard, by address, in the order first heard, and whether
// it stopped on its own.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AdvertisedDevice> devices;
  std::map<uint64_t, size_t> index;
  bool stopped = false;
  Bt::BluetoothError stop_error = Bt::BluetoothError_Success;

  void add(Advertisement heard) {
    std::lock_guard lock(mutex);
    auto [found, added] = index.try_emplace(heard.address, devices.size());
    if (added) {
      AdvertisedDevice device;
      device.handle.address = address_text(heard.address);
      device.handle.key = device.handle.address;
      devices.push_back(std::move(device));
    }
    AdvertisedDevice& device = devices[found->second];
    // The latest strength; a name or a UUID once heard stays (a scan
    // response carries what the advertisement did not).
    if (heard.rssi != NO_SIGNAL_STRENGTH) device.rssi = heard.rssi;
    if (!heard.local_name.empty()) device.local_name = std::move(heard.local_name);
    for (auto& uuid : heard.uuids) add_once(device.service_uuids, std::move(uuid));
    for (const auto company : heard.companies) add_once(device.manufacturer_ids, company);
  }

  void stop(Bt::BluetoothError error) {
    {
      std::lock_guard lock(mutex);
      stopped = true;
      stop_error = error;
    }
    changed.notify_all();
  }
};

std::vector<std::string> service_uuids(Adv::IBluetoothLEAdvertisement* advertisement) {
  std::vector<std::string> uuids;
  Com<IInspectable> uuid_list;
  if (FAILED(advertisement->get_ServiceUuids(uuid_list.put())) || !uuid_list) return uuids;
  const auto vector = uuid_list.as<Foundation::Collections::IVector<GUID>>();
  if (!vector) return uuids;
  UINT32 size = 0;
  vector->get_Size(&size);
  for (UINT32 i = 0; i < size; ++i) {
    GUID uuid{};
    if (SUCCEEDED(vector->GetAt(i, &uuid))) uuids.push_back(uuid_text(uuid));
  }
  return uuids;
}

std::vector<uint16_t> company_ids(Adv::IBluetoothLEAdvertisement* advertisement) {
  std::vector<uint16_t> companies;
  Com<Foundation::Collections::IVector<Adv::BluetoothLEManufacturerData*>> data;
  if (FAILED(advertisement->get_ManufacturerData(data.put())) || !data) return companies;
  UINT32 size = 0;
  data->get_Size(&size);
  for (UINT32 i = 0; i < size; ++i) {
    Com<Adv::IBluetoothLEManufacturerData> item;
    UINT16 company = 0;
    if (SUCCEEDED(data->GetAt(i, item.put())) && item && SUCCEEDED(item->get_CompanyId(&company))) {
      companies.push_back(company);
    }
  }
  return companies;
}

// None when the runtime gives no address.
std::optional<Advertisement> read_advertisement(Adv::IBluetoothLEAdvertisementReceivedEventArgs* args) {
  Advertisement heard;
  UINT64 address = 0;
  INT16 rssi = NO_SIGNAL_STRENGTH;
  if (FAILED(args->get_BluetoothAddress(&address))) return std::nullopt;
  args->get_RawSignalStrengthInDBm(&rssi);
  heard.address = address;
  heard.rssi = rssi;
  Com<Adv::IBluetoothLEAdvertisement> advertisement;
  args->get_Advertisement(advertisement.put());
  if (!advertisement) return heard;
  HString name;
  if (SUCCEEDED(advertisement->get_LocalName(name.put()))) heard.local_name = name.utf8();
  heard.uuids = service_uuids(advertisement.get());
  heard.companies = company_ids(advertisement.get());
  return heard;
}

using ReceivedHandler = Foundation::ITypedEventHandler<Adv::BluetoothLEAdvertisementWatcher*,
                                                       Adv::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = Foundation::ITypedEventHandler<Adv::BluetoothLEAdvertisementWatcher*,
                                                      Adv::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;

// A new watcher that scans actively (asks for scan responses).
Com<Adv::IBluetoothLEAdvertisementWatcher> make_watcher() {
  const auto factory = activation_factory<IActivationFactory>(WATCHER_CLASS, "BLE scan");
  Com<IInspectable> instance;
  check(factory->ActivateInstance(instance.put()), "BLE scan");
  const auto watcher = instance.as<Adv::IBluetoothLEAdvertisementWatcher>();
  if (!watcher) fail("BLE scan failed: the advertisement watcher has no watcher interface.", "not available");
  check(watcher->put_ScanningMode(Adv::BluetoothLEScanningMode_Active), "BLE scan");
  return watcher;
}

// The watcher's two events delivered to `heard` while it runs: registered
// and started by the constructor, stopped and removed by stop().
class Listening {
 public:
  Listening(Com<Adv::IBluetoothLEAdvertisementWatcher> watcher, const std::shared_ptr<Heard>& heard)
      : watcher_(std::move(watcher)) {
    on_received_ = typed_handler<ReceivedHandler>(
        [heard](Adv::IBluetoothLEAdvertisementWatcher*, Adv::IBluetoothLEAdvertisementReceivedEventArgs* args) {
          if (args == nullptr) return;
          if (auto advertisement = read_advertisement(args)) heard->add(std::move(*advertisement));
        });
    on_stopped_ = typed_handler<StoppedHandler>(
        [heard](Adv::IBluetoothLEAdvertisementWatcher*, Adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
          Bt::BluetoothError error = Bt::BluetoothError_Success;
          if (args != nullptr) args->get_Error(&error);
          heard->stop(error);
        });
    check(watcher_->add_Received(on_received_.get(), &received_), "BLE scan");
    if (const HRESULT hr = watcher_->add_Stopped(on_stopped_.get(), &stopped_); FAILED(hr)) {
      watcher_->remove_Received(received_);
      fail_hresult("BLE scan", hr);
    }
    if (const HRESULT hr = watcher_->Start(); FAILED(hr)) {
      stop();
      fail_hresult("BLE scan", hr);
    }
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  void stop() noexcept {
    watcher_->Stop();
    watcher_->remove_Received(received_);
    watcher_->remove_Stopped(stopped_);
  }

 private:
  Com<Adv::IBluetoothLEAdvertisementWatcher> watcher_;
  Com<ReceivedHandler> on_received_;
  Com<StoppedHandler> on_stopped_;
  EventRegistrationToken received_{}, stopped_{};
};

// Waits out the scan's `duration`; the error the watcher stopped with when
// it stopped on its own first.
std::optional<Bt::BluetoothError> wait_out(Heard& heard, std::chrono::milliseconds duration) {
  host_link::ShutdownWaker waker(heard.mutex, heard.changed);
  std::unique_lock lock(heard.mutex);
  heard.changed.wait_until(lock, Clock::now() + duration,
                           [&] { return heard.stopped || host_link::shutdown_requested().raised(); });
  if (!heard.stopped) return std::nullopt;
  return heard.stop_error;
}

[[noreturn]] void fail_stopped(Bt::BluetoothError error) {
  switch (error) {
    case Bt::BluetoothError_RadioNotAvailable:
      fail("BLE scan failed: the Bluetooth radio is powered off or not available.", "powered off");
    case Bt::BluetoothError_DisabledByPolicy:
    case Bt::BluetoothError_DisabledByUser:
    case Bt::BluetoothError_ConsentRequired:
      fail("BLE scan failed: permission to use Bluetooth is denied (Windows' privacy settings or policy).",
           "permission");
    default:
      fail("BLE scan failed: Windows stopped the advertisement watcher (Bluetooth error " +
               std::to_string(static_cast<int>(error)) + ").",
           "BLE scan stopped");
  }
}

}  // namespace

std::vector<AdvertisedDevice> discover_devices(std::chrono::milliseconds duration) {
  enter_apartment();
  require_usable_adapter(Clock::now() + QUICK_CALL);
  auto heard = std::make_shared<Heard>();
  Listening listening(make_watcher(), heard);
  const auto stopped_with = wait_out(*heard, duration);
  listening.stop();
  host_link::give_up_if_shutting_down();
  if (stopped_with && *stopped_with != Bt::BluetoothError_Success) fail_stopped(*stopped_with);
  std::lock_guard lock(heard->mutex);
  return heard->devices;
}

}  // namespace brisolt::ble::winrt
