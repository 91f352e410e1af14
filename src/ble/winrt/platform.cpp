#include "ble/winrt/platform.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "ble/ble_text.hpp"
#include "ble/winrt/com.hpp"
#include "host_link/process/termination.hpp"

namespace brisolt::ble {

namespace {

using namespace winrt;
namespace Bt = ABI::Windows::Devices::Bluetooth;
namespace Adv = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace Gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace Enumeration = ABI::Windows::Devices::Enumeration;
namespace Radios = ABI::Windows::Devices::Radios;
namespace Foundation = ABI::Windows::Foundation;

constexpr wchar_t ADAPTER_CLASS[] = L"Windows.Devices.Bluetooth.BluetoothAdapter";
constexpr wchar_t DEVICE_CLASS[] = L"Windows.Devices.Bluetooth.BluetoothLEDevice";
constexpr wchar_t WATCHER_CLASS[] = L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
constexpr wchar_t SESSION_CLASS[] = L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";

// How long a call that needs no radio time may take (the adapter, its
// radio, a descriptor or value write), as the Linux layer bounds BlueZ's.
constexpr auto QUICK_CALL = std::chrono::seconds(10);

// The signal strength the runtime reports when it has none.
constexpr int16_t NO_SIGNAL_STRENGTH = -127;

// The ATT header of a write: what a write's value may take of the PDU.
constexpr int WRITE_HEADER_BYTES = 3;

// The default adapter, checked as the BLE actions need it: there, with LE,
// its radio on. Throws the failure the host gets for each state.
void require_usable_adapter(Clock::time_point deadline) {
  const auto statics = activation_factory<Bt::IBluetoothAdapterStatics>(ADAPTER_CLASS, "Finding the Bluetooth adapter");
  Com<Foundation::IAsyncOperation<Bt::BluetoothAdapter*>> find;
  check(statics->GetDefaultAsync(find.put()), "Finding the Bluetooth adapter");
  const auto adapter = await_operation(find.get(), deadline, "Finding the Bluetooth adapter", [] {});
  if (!adapter) fail("Bluetooth adapter is not available: Windows reports none.", "not available");
  boolean low_energy = false;
  check(adapter->get_IsLowEnergySupported(&low_energy), "Reading the Bluetooth adapter");
  if (!low_energy) fail("Bluetooth adapter is not available for LE: it supports classic Bluetooth only.", "not available");
  Com<Foundation::IAsyncOperation<Radios::Radio*>> get_radio;
  check(adapter->GetRadioAsync(get_radio.put()), "Reading the Bluetooth radio");
  const auto radio = await_operation(get_radio.get(), deadline, "Reading the Bluetooth radio", [] {});
  if (!radio) fail("Bluetooth adapter is not available: Windows gives no radio for it.", "not available");
  Radios::RadioState state = Radios::RadioState_Unknown;
  check(radio->get_State(&state), "Reading the Bluetooth radio");
  if (state != Radios::RadioState_On) fail("Bluetooth adapter is powered off: its radio is off.", "powered off");
}

// --- Discovery ---------------------------------------------------------

// What the watcher heard, by address, in the order first heard.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AdvertisedDevice> devices;
  std::map<uint64_t, size_t> index;
  bool stopped = false;
  Bt::BluetoothError stop_error = Bt::BluetoothError_Success;
};

void add_advertisement(Heard& heard, Adv::IBluetoothLEAdvertisementReceivedEventArgs* args) {
  UINT64 address = 0;
  INT16 rssi = NO_SIGNAL_STRENGTH;
  if (FAILED(args->get_BluetoothAddress(&address))) return;
  args->get_RawSignalStrengthInDBm(&rssi);
  Com<Adv::IBluetoothLEAdvertisement> advertisement;
  args->get_Advertisement(advertisement.put());

  std::string local_name;
  std::vector<std::string> uuids;
  std::vector<uint16_t> companies;
  if (advertisement) {
    HString name;
    if (SUCCEEDED(advertisement->get_LocalName(name.put()))) local_name = name.utf8();
    Com<IInspectable> uuid_list;
    if (SUCCEEDED(advertisement->get_ServiceUuids(uuid_list.put())) && uuid_list) {
      if (const auto vector = uuid_list.as<Foundation::Collections::IVector<GUID>>()) {
        UINT32 size = 0;
        vector->get_Size(&size);
        for (UINT32 i = 0; i < size; ++i) {
          GUID uuid{};
          if (SUCCEEDED(vector->GetAt(i, &uuid))) uuids.push_back(uuid_text(uuid));
        }
      }
    }
    Com<Foundation::Collections::IVector<Adv::BluetoothLEManufacturerData*>> data;
    if (SUCCEEDED(advertisement->get_ManufacturerData(data.put())) && data) {
      UINT32 size = 0;
      data->get_Size(&size);
      for (UINT32 i = 0; i < size; ++i) {
        Com<Adv::IBluetoothLEManufacturerData> item;
        UINT16 company = 0;
        if (SUCCEEDED(data->GetAt(i, item.put())) && item && SUCCEEDED(item->get_CompanyId(&company))) {
          companies.push_back(company);
        }
      }
    }
  }

  std::lock_guard lock(heard.mutex);
  auto [found, added] = heard.index.try_emplace(address, heard.devices.size());
  if (added) {
    AdvertisedDevice device;
    device.handle.address = address_text(address);
    device.handle.key = device.handle.address;
    heard.devices.push_back(std::move(device));
  }
  AdvertisedDevice& device = heard.devices[found->second];
  // The latest strength; a name or a UUID once heard stays (a scan
  // response carries what the advertisement did not).
  if (rssi != NO_SIGNAL_STRENGTH) device.rssi = rssi;
  if (!local_name.empty()) device.local_name = local_name;
  for (auto& uuid : uuids) {
    if (std::find(device.service_uuids.begin(), device.service_uuids.end(), uuid) == device.service_uuids.end()) {
      device.service_uuids.push_back(std::move(uuid));
    }
  }
  for (const auto company : companies) {
    if (std::find(device.manufacturer_ids.begin(), device.manufacturer_ids.end(), company) ==
        device.manufacturer_ids.end()) {
      device.manufacturer_ids.push_back(company);
    }
  }
}

using ReceivedHandler = Foundation::ITypedEventHandler<Adv::BluetoothLEAdvertisementWatcher*,
                                                       Adv::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = Foundation::ITypedEventHandler<Adv::BluetoothLEAdvertisementWatcher*,
                                                      Adv::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;

std::vector<AdvertisedDevice> discover_devices(std::chrono::milliseconds duration) {
  enter_apartment();
  require_usable_adapter(Clock::now() + QUICK_CALL);

  const auto factory = activation_factory<IActivationFactory>(WATCHER_CLASS, "BLE scan");
  Com<IInspectable> instance;
  check(factory->ActivateInstance(instance.put()), "BLE scan");
  const auto watcher = instance.as<Adv::IBluetoothLEAdvertisementWatcher>();
  if (!watcher) fail("BLE scan failed: the advertisement watcher has no watcher interface.", "not available");
  check(watcher->put_ScanningMode(Adv::BluetoothLEScanningMode_Active), "BLE scan");

  auto heard = std::make_shared<Heard>();
  const auto on_received = typed_handler<ReceivedHandler>(
      [heard](Adv::IBluetoothLEAdvertisementWatcher*, Adv::IBluetoothLEAdvertisementReceivedEventArgs* args) {
        if (args != nullptr) add_advertisement(*heard, args);
      });
  const auto on_stopped = typed_handler<StoppedHandler>(
      [heard](Adv::IBluetoothLEAdvertisementWatcher*, Adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
        Bt::BluetoothError error = Bt::BluetoothError_Success;
        if (args != nullptr) args->get_Error(&error);
        {
          std::lock_guard lock(heard->mutex);
          heard->stopped = true;
          heard->stop_error = error;
        }
        heard->changed.notify_all();
      });
  EventRegistrationToken received{}, stopped{};
  check(watcher->add_Received(on_received.get(), &received), "BLE scan");
  if (const HRESULT hr = watcher->add_Stopped(on_stopped.get(), &stopped); FAILED(hr)) {
    watcher->remove_Received(received);
    fail_hresult("BLE scan", hr);
  }
  const auto stop_watching = [&] {
    watcher->Stop();
    watcher->remove_Received(received);
    watcher->remove_Stopped(stopped);
  };

  if (const HRESULT hr = watcher->Start(); FAILED(hr)) {
    stop_watching();
    fail_hresult("BLE scan", hr);
  }
  bool stopped_early = false;
  Bt::BluetoothError error = Bt::BluetoothError_Success;
  {
    host_link::ShutdownWaker waker(heard->mutex, heard->changed);
    std::unique_lock lock(heard->mutex);
    heard->changed.wait_until(lock, Clock::now() + duration,
                              [&] { return heard->stopped || host_link::shutdown_requested().raised(); });
    stopped_early = heard->stopped;
    error = heard->stop_error;
  }
  stop_watching();
  host_link::give_up_if_shutting_down();
  if (stopped_early && error != Bt::BluetoothError_Success) {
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
  std::lock_guard lock(heard->mutex);
  return heard->devices;
}

// --- The GATT link ----------------------------------------------------

// The items of a runtime vector view, each owned.
template <class View>
auto view_items(View* view) {
  using Item = typename ABI::Windows::Foundation::Internal::GetAbiType<typename View::T_complex>::type;
  std::vector<Com<std::remove_pointer_t<Item>>> items;
  if (view == nullptr) return items;
  UINT32 size = 0;
  view->get_Size(&size);
  for (UINT32 i = 0; i < size; ++i) {
    Com<std::remove_pointer_t<Item>> item;
    if (SUCCEEDED(view->GetAt(i, item.put())) && item) items.push_back(std::move(item));
  }
  return items;
}

// The property names the Linux build reports, in the order of their bits.
std::vector<std::string> property_names(uint32_t bits) {
  static constexpr const char* NAMES[] = {"broadcast",
                                          "read",
                                          "write-without-response",
                                          "write",
                                          "notify",
                                          "indicate",
                                          "authenticated-signed-writes",
                                          "extended-properties",
                                          "reliable-write",
                                          "writable-auxiliaries"};
  std::vector<std::string> names;
  for (size_t bit = 0; bit < std::size(NAMES); ++bit) {
    if (bits & (1u << bit)) names.emplace_back(NAMES[bit]);
  }
  return names;
}

// One characteristic's notifications: the callback runs only while the
// subscription is active, and never once it has been ended.
struct Subscription {
  std::mutex mutex;
  bool active = true;
  NotificationCallback callback;

  void deliver(std::span<const uint8_t> value) {
    std::lock_guard lock(mutex);
    if (active && callback) callback(value);
  }
  void end() {
    std::lock_guard lock(mutex);
    active = false;
  }
};

struct Characteristic {
  Com<Gatt::IGattCharacteristic> gatt;
  uint32_t properties = 0;
  std::shared_ptr<Subscription> subscription;
  EventRegistrationToken value_changed{};
};

using ValueChangedHandler =
    Foundation::ITypedEventHandler<Gatt::GattCharacteristic*, Gatt::GattValueChangedEventArgs*>;
using StatusChangedHandler = Foundation::ITypedEventHandler<Bt::BluetoothLEDevice*, IInspectable*>;
using PairingHandler = Foundation::ITypedEventHandler<Enumeration::DeviceInformationCustomPairing*,
                                                      Enumeration::DevicePairingRequestedEventArgs*>;

// Whether the link is up, as the runtime last reported it.
struct LinkStatus {
  std::atomic<bool> connected{false};
};

class WinrtClient final : public BleClient {
 public:
  WinrtClient(ConnectTarget target, std::chrono::milliseconds timeout, bool pair)
      : target_(std::move(target)), timeout_(timeout), pair_(pair), status_(std::make_shared<LinkStatus>()) {}
  ~WinrtClient() override { release(); }

  void connect() override {
    enter_apartment();
    try {
      establish();
    } catch (...) {
      release();
      throw;
    }
  }

  bool is_connected() override { return device_ && status_->connected.load(); }

  std::vector<ServiceInfo> services() override { return services_; }

  void start_notify(const std::string& uuid, NotificationCallback callback) override {
    enter_apartment();
    Characteristic& characteristic = find(uuid);
    using Cccd = Gatt::GattClientCharacteristicConfigurationDescriptorValue;
    Cccd value;
    if (characteristic.properties & Gatt::GattCharacteristicProperties_Notify) {
      value = Gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify;
    } else if (characteristic.properties & Gatt::GattCharacteristicProperties_Indicate) {
      value = Gatt::GattClientCharacteristicConfigurationDescriptorValue_Indicate;
    } else {
      fail("BLE start notify on " + uuid + " failed: the characteristic can neither notify nor indicate.",
           "BLE notify not supported");
    }
    end_subscription(characteristic);
    auto subscription = std::make_shared<Subscription>();
    subscription->callback = std::move(callback);
    const auto handler = typed_handler<ValueChangedHandler>(
        [subscription](Gatt::IGattCharacteristic*, Gatt::IGattValueChangedEventArgs* args) {
          if (args == nullptr) return;
          Com<ABI::Windows::Storage::Streams::IBuffer> buffer;
          if (FAILED(args->get_CharacteristicValue(buffer.put()))) return;
          const auto bytes = buffer_bytes(buffer.get());
          subscription->deliver(bytes);
        });
    // The callback is in place before the device is asked to notify.
    check(characteristic.gatt->add_ValueChanged(handler.get(), &characteristic.value_changed),
          "BLE start notify on " + uuid);
    characteristic.subscription = subscription;
    try {
      write_cccd(characteristic, value, "BLE start notify on " + uuid);
    } catch (...) {
      end_subscription(characteristic);
      throw;
    }
  }

  void stop_notify(const std::string& uuid) override {
    enter_apartment();
    Characteristic& characteristic = find(uuid);
    const bool subscribed = characteristic.subscription != nullptr;
    end_subscription(characteristic);
    if (subscribed) {
      write_cccd(characteristic, Gatt::GattClientCharacteristicConfigurationDescriptorValue_None,
                 "BLE stop notify on " + uuid);
    }
  }

  void write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) override {
    enter_apartment();
    Characteristic& characteristic = find(uuid);
    const auto writer = characteristic.gatt.as<Gatt::IGattCharacteristic3>();
    if (!writer) fail("BLE write failed: this Windows has no write with result.", "not available");
    const auto buffer = make_object<ByteBuffer, ABI::Windows::Storage::Streams::IBuffer>(
        std::vector<uint8_t>(bytes.begin(), bytes.end()));
    Com<Foundation::IAsyncOperation<Gatt::GattWriteResult*>> operation;
    check(writer->WriteValueWithResultAndOptionAsync(
              buffer.get(),
              with_response ? Gatt::GattWriteOption_WriteWithResponse : Gatt::GattWriteOption_WriteWithoutResponse,
              operation.put()),
          "BLE write");
    const auto result = await_operation(operation.get(), Clock::now() + QUICK_CALL, "BLE write",
                                        [] { fail("BLE write failed: timeout waiting for the device.", "timeout"); });
    Gatt::GattCommunicationStatus status = Gatt::GattCommunicationStatus_Success;
    if (result) check(result->get_Status(&status), "BLE write");
    if (status == Gatt::GattCommunicationStatus_Success) return;
    std::optional<int> att_error;
    if (result && status == Gatt::GattCommunicationStatus_ProtocolError) {
      Com<Foundation::IReference<BYTE>> error;
      BYTE code = 0;
      if (SUCCEEDED(result->get_ProtocolError(error.put())) && error && SUCCEEDED(error->get_Value(&code))) {
        att_error = code;
      }
    }
    fail_status("BLE write", status, att_error);
  }

  void disconnect(bool) override {
    // Closing every object of the link is how a Windows client lets a
    // device go; nothing waits for the radio.
    release();
  }

 private:
  std::string target_name() const { return target_.address; }

  std::string connect_failure() const { return "BLE connect to " + target_name(); }

  [[noreturn]] void connect_timeout() const {
    fail(connect_failure() + " failed: timeout after " + seconds_text(timeout_) + " seconds.", "timeout");
  }

  template <class Operation>
  auto await_connect(Operation* operation, Clock::time_point deadline) {
    return await_operation(operation, deadline, connect_failure(), [this] { connect_timeout(); });
  }

  [[noreturn]] static void fail_status(const std::string& doing, Gatt::GattCommunicationStatus status,
                                       std::optional<int> att_error = std::nullopt) {
    switch (status) {
      case Gatt::GattCommunicationStatus_Unreachable:
        fail(doing + " failed: the device is unreachable.", "BLE device unreachable");
      case Gatt::GattCommunicationStatus_AccessDenied:
        fail(doing + " failed: permission denied by Windows or the device.", "permission");
      case Gatt::GattCommunicationStatus_ProtocolError: {
        char code[8] = "unknown";
        if (att_error) std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(*att_error));
        fail(doing + " failed: the device refused it (ATT error " + code + ").", "BLE protocol error");
      }
      default:
        fail(doing + " failed: GATT status " + std::to_string(static_cast<int>(status)) + ".", "BLE GATT failure");
    }
  }

  void establish() {
    const auto deadline = Clock::now() + timeout_;
    require_usable_adapter(std::min(deadline, Clock::now() + QUICK_CALL));
    const auto address = parse_address(target_.address);
    if (!address) fail("BLE device " + target_name() + " was not found.", "not found");

    const auto statics = activation_factory<Bt::IBluetoothLEDeviceStatics>(DEVICE_CLASS, connect_failure());
    Com<Foundation::IAsyncOperation<Bt::BluetoothLEDevice*>> open;
    check(statics->FromBluetoothAddressAsync(*address, open.put()), connect_failure());
    device_ = await_connect(open.get(), deadline);
    if (!device_) fail("BLE device " + target_name() + " was not found.", "not found");

    const auto on_status = typed_handler<StatusChangedHandler>([status = status_](Bt::IBluetoothLEDevice* sender,
                                                                                  IInspectable*) {
      Bt::BluetoothConnectionStatus now = Bt::BluetoothConnectionStatus_Disconnected;
      if (sender != nullptr && SUCCEEDED(sender->get_ConnectionStatus(&now))) {
        status->connected = now == Bt::BluetoothConnectionStatus_Connected;
      }
    });
    check(device_->add_ConnectionStatusChanged(on_status.get(), &status_changed_), connect_failure());
    watching_status_ = true;

    if (pair_) pair(deadline);

    // The session keeps the link up while the bridge holds it, and tells the
    // PDU size that bounds a write.
    if (const auto device4 = device_.as<Bt::IBluetoothLEDevice4>()) {
      Com<Bt::IBluetoothDeviceId> id;
      if (SUCCEEDED(device4->get_BluetoothDeviceId(id.put())) && id) {
        const auto sessions = activation_factory<Gatt::IGattSessionStatics>(SESSION_CLASS, connect_failure());
        Com<Foundation::IAsyncOperation<Gatt::GattSession*>> open_session;
        check(sessions->FromDeviceIdAsync(id.get(), open_session.put()), connect_failure());
        session_ = await_connect(open_session.get(), deadline);
        if (session_) session_->put_MaintainConnection(true);
      }
    }

    const auto device3 = device_.as<Bt::IBluetoothLEDevice3>();
    if (!device3) fail(connect_failure() + " failed: this Windows has no uncached GATT services.", "not available");
    Com<Foundation::IAsyncOperation<Gatt::GattDeviceServicesResult*>> list;
    check(device3->GetGattServicesWithCacheModeAsync(Bt::BluetoothCacheMode_Uncached, list.put()), connect_failure());
    const auto result = await_connect(list.get(), deadline);
    require_success(result.get(), connect_failure());
    Com<Foundation::Collections::IVectorView<Gatt::GattDeviceService*>> services;
    check(result->get_Services(services.put()), connect_failure());

    std::optional<int> write_size;
    if (session_) {
      UINT16 pdu = 0;
      if (SUCCEEDED(session_->get_MaxPduSize(&pdu)) && pdu > WRITE_HEADER_BYTES) write_size = pdu - WRITE_HEADER_BYTES;
    }
    struct Found {
      int handle;
      Com<Gatt::IGattCharacteristic> gatt;
      uint32_t properties;
    };
    std::vector<Found> by_handle;
    for (const auto& service : view_items(services.get())) {
      ServiceInfo info;
      GUID uuid{};
      UINT16 handle = 0;
      service->get_Uuid(&uuid);
      service->get_AttributeHandle(&handle);
      info.uuid = uuid_text(uuid);
      info.handle = handle;
      const auto service3 = service.as<Gatt::IGattDeviceService3>();
      if (!service3) fail(connect_failure() + " failed: this Windows has no uncached characteristics.", "not available");
      Com<Foundation::IAsyncOperation<Gatt::GattCharacteristicsResult*>> read;
      check(service3->GetCharacteristicsWithCacheModeAsync(Bt::BluetoothCacheMode_Uncached, read.put()),
            connect_failure());
      const auto characteristics = await_connect(read.get(), deadline);
      require_success(characteristics.get(), connect_failure());
      Com<Foundation::Collections::IVectorView<Gatt::GattCharacteristic*>> list_of;
      check(characteristics->get_Characteristics(list_of.put()), connect_failure());
      for (const auto& gatt : view_items(list_of.get())) {
        CharacteristicInfo record;
        GUID characteristic_uuid{};
        UINT16 characteristic_handle = 0;
        Gatt::GattCharacteristicProperties properties = Gatt::GattCharacteristicProperties_None;
        gatt->get_Uuid(&characteristic_uuid);
        gatt->get_AttributeHandle(&characteristic_handle);
        gatt->get_CharacteristicProperties(&properties);
        record.uuid = uuid_text(characteristic_uuid);
        record.handle = characteristic_handle;
        record.properties = property_names(static_cast<uint32_t>(properties));
        record.maximum_write_size = write_size;
        info.characteristics.push_back(std::move(record));
        by_handle.push_back({characteristic_handle, gatt, static_cast<uint32_t>(properties)});
      }
      std::sort(info.characteristics.begin(), info.characteristics.end(),
                [](const auto& a, const auto& b) { return a.handle < b.handle; });
      services_.push_back(std::move(info));
      services_held_.push_back(service);
    }
    std::sort(services_.begin(), services_.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
    // A UUID names the first characteristic of it in handle order.
    std::stable_sort(by_handle.begin(), by_handle.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
    for (auto& found : by_handle) {
      GUID uuid{};
      found.gatt->get_Uuid(&uuid);
      Characteristic& kept = characteristics_[uuid_text(uuid)];
      if (!kept.gatt) {
        kept.gatt = std::move(found.gatt);
        kept.properties = found.properties;
      }
    }

    // The link counts as up before its status is read, not after: a drop
    // that the runtime raises after the read clears the flag again, and one
    // before it fails the connect here.
    status_->connected = true;
    Bt::BluetoothConnectionStatus now = Bt::BluetoothConnectionStatus_Disconnected;
    device_->get_ConnectionStatus(&now);
    if (now != Bt::BluetoothConnectionStatus_Connected) {
      fail(connect_failure() + " failed: the device dropped the link before its services were known.",
           "BLE link dropped");
    }
  }

  template <class Result>
  void require_success(Result* result, const std::string& doing) {
    if (!result) fail(doing + " failed: the system gave no result.", "BLE GATT failure");
    Gatt::GattCommunicationStatus status = Gatt::GattCommunicationStatus_Success;
    check(result->get_Status(&status), doing);
    if (status != Gatt::GattCommunicationStatus_Success) fail_status(doing, status);
  }

  void pair(Clock::time_point deadline) {
    const auto device2 = device_.as<Bt::IBluetoothLEDevice2>();
    Com<Enumeration::IDeviceInformation> information;
    if (!device2 || FAILED(device2->get_DeviceInformation(information.put())) || !information) {
      fail("BLE pairing with " + target_name() + " failed: Windows gives no pairing for the device.", "not available");
    }
    const auto information2 = information.as<Enumeration::IDeviceInformation2>();
    Com<Enumeration::IDeviceInformationPairing> pairing;
    if (!information2 || FAILED(information2->get_Pairing(pairing.put())) || !pairing) {
      fail("BLE pairing with " + target_name() + " failed: Windows gives no pairing for the device.", "not available");
    }
    boolean paired = false;
    pairing->get_IsPaired(&paired);
    if (paired) return;
    const auto pairing2 = pairing.as<Enumeration::IDeviceInformationPairing2>();
    Com<Enumeration::IDeviceInformationCustomPairing> custom;
    if (!pairing2 || FAILED(pairing2->get_Custom(custom.put())) || !custom) {
      fail("BLE pairing with " + target_name() + " failed: Windows gives no custom pairing.", "not available");
    }
    // Just works: the bridge confirms what needs no code, and nothing else.
    const auto on_requested = typed_handler<PairingHandler>(
        [](Enumeration::IDeviceInformationCustomPairing*, Enumeration::IDevicePairingRequestedEventArgs* args) {
          Enumeration::DevicePairingKinds kind = Enumeration::DevicePairingKinds_None;
          if (args != nullptr && SUCCEEDED(args->get_PairingKind(&kind)) &&
              kind == Enumeration::DevicePairingKinds_ConfirmOnly) {
            args->Accept();
          }
        });
    EventRegistrationToken requested{};
    check(custom->add_PairingRequested(on_requested.get(), &requested), "BLE pairing with " + target_name());
    Com<Foundation::IAsyncOperation<Enumeration::DevicePairingResult*>> operation;
    Com<Enumeration::IDevicePairingResult> result;
    try {
      check(custom->PairAsync(Enumeration::DevicePairingKinds_ConfirmOnly, operation.put()),
            "BLE pairing with " + target_name());
      result = await_connect(operation.get(), deadline);
    } catch (...) {
      custom->remove_PairingRequested(requested);
      throw;
    }
    custom->remove_PairingRequested(requested);
    Enumeration::DevicePairingResultStatus status = Enumeration::DevicePairingResultStatus_Failed;
    if (result) result->get_Status(&status);
    if (status == Enumeration::DevicePairingResultStatus_Paired ||
        status == Enumeration::DevicePairingResultStatus_AlreadyPaired) {
      return;
    }
    fail("BLE pairing with " + target_name() + " failed: Windows reports pairing status " +
             std::to_string(static_cast<int>(status)) + ".",
         status == Enumeration::DevicePairingResultStatus_AccessDenied ? "permission" : "BLE pairing failed");
  }

  Characteristic& find(const std::string& uuid) {
    if (!device_) fail("BLE characteristic " + uuid + " was not found on the device.", "not found");
    const auto found = characteristics_.find(full_uuid(uuid));
    if (found == characteristics_.end()) fail("BLE characteristic " + uuid + " was not found on the device.", "not found");
    return found->second;
  }

  void write_cccd(Characteristic& characteristic,
                  Gatt::GattClientCharacteristicConfigurationDescriptorValue value, const std::string& doing) {
    Com<Foundation::IAsyncOperation<Gatt::GattCommunicationStatus>> operation;
    check(characteristic.gatt->WriteClientCharacteristicConfigurationDescriptorAsync(value, operation.put()), doing);
    const auto status = await_operation(operation.get(), Clock::now() + QUICK_CALL, doing,
                                        [&] { fail(doing + " failed: timeout waiting for the device.", "timeout"); });
    if (status != Gatt::GattCommunicationStatus_Success) fail_status(doing, status);
  }

  // Silences the characteristic's callback; it runs no more once this returns.
  static void end_subscription(Characteristic& characteristic) {
    if (!characteristic.subscription) return;
    characteristic.subscription->end();
    characteristic.gatt->remove_ValueChanged(characteristic.value_changed);
    characteristic.subscription.reset();
  }

  void release() noexcept {
    for (auto& [uuid, characteristic] : characteristics_) end_subscription(characteristic);
    characteristics_.clear();
    if (device_ && watching_status_) device_->remove_ConnectionStatusChanged(status_changed_);
    watching_status_ = false;
    status_->connected = false;
    for (auto& service : services_held_) {
      if (const auto closable = service.as<Foundation::IClosable>()) closable->Close();
    }
    services_held_.clear();
    if (session_) {
      session_->put_MaintainConnection(false);
      if (const auto closable = session_.as<Foundation::IClosable>()) closable->Close();
      session_.reset();
    }
    if (device_) {
      if (const auto closable = device_.as<Foundation::IClosable>()) closable->Close();
      device_.reset();
    }
  }

  const ConnectTarget target_;
  const std::chrono::milliseconds timeout_;
  const bool pair_;
  std::shared_ptr<LinkStatus> status_;
  Com<Bt::IBluetoothLEDevice> device_;
  Com<Gatt::IGattSession> session_;
  std::vector<Com<Gatt::IGattDeviceService>> services_held_;
  std::map<std::string, Characteristic> characteristics_;  // by full UUID, the first in handle order
  std::vector<ServiceInfo> services_;
  EventRegistrationToken status_changed_{};
  bool watching_status_ = false;
};

class WinrtPlatform final : public BlePlatform {
 public:
  std::vector<AdvertisedDevice> discover(std::chrono::milliseconds duration) override {
    return discover_devices(duration);
  }

  std::unique_ptr<BleClient> make_client(const ConnectTarget& target, std::chrono::milliseconds timeout,
                                         bool pair) override {
    return std::make_unique<WinrtClient>(target, timeout, pair);
  }

  std::optional<std::string> unavailable() override {
    try {
      enter_apartment();
      require_usable_adapter(Clock::now() + QUICK_CALL);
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
