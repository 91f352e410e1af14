#include "ble/winrt/gatt_table.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include "ble/ble_text.hpp"

namespace brisolt::ble::winrt {

namespace {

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

constexpr auto by_handle = [](const auto& a, const auto& b) { return a.handle < b.handle; };

// The list a GATT result of the connect holds, once its operation has
// succeeded.
template <class Operation, class Result, class List>
Com<List> listed(Operation* operation, HRESULT (STDMETHODCALLTYPE Result::*list_of)(List**),
                 const ConnectAttempt& attempt) {
  const auto result = attempt.await(operation);
  require_success(result.get(), attempt.connect_failure());
  Com<List> list;
  check((result.get()->*list_of)(list.put()), attempt.connect_failure());
  return list;
}

Com<Foundation::Collections::IVectorView<Gatt::GattDeviceService*>> uncached_services(const Device& device,
                                                                                      const ConnectAttempt& attempt) {
  const auto device3 = device.as<Bt::IBluetoothLEDevice3>();
  if (!device3) {
    fail(attempt.connect_failure() + " failed: this Windows has no uncached GATT services.", "not available");
  }
  Com<Foundation::IAsyncOperation<Gatt::GattDeviceServicesResult*>> operation;
  check(device3->GetGattServicesWithCacheModeAsync(Bt::BluetoothCacheMode_Uncached, operation.put()),
        attempt.connect_failure());
  return listed(operation.get(), &Gatt::IGattDeviceServicesResult::get_Services, attempt);
}

Com<Foundation::Collections::IVectorView<Gatt::GattCharacteristic*>> uncached_characteristics(
    const Com<Gatt::IGattDeviceService>& service, const ConnectAttempt& attempt) {
  const auto service3 = service.as<Gatt::IGattDeviceService3>();
  if (!service3) {
    fail(attempt.connect_failure() + " failed: this Windows has no uncached characteristics.", "not available");
  }
  Com<Foundation::IAsyncOperation<Gatt::GattCharacteristicsResult*>> operation;
  check(service3->GetCharacteristicsWithCacheModeAsync(Bt::BluetoothCacheMode_Uncached, operation.put()),
        attempt.connect_failure());
  return listed(operation.get(), &Gatt::IGattCharacteristicsResult::get_Characteristics, attempt);
}

}  // namespace

void GattTable::read(const Device& device, const ConnectAttempt& attempt) {
  const auto services = uncached_services(device, attempt);
  // Read once the services are there: the link is up by then, with the PDU
  // size it agreed.
  const auto write_size = device.write_size();
  std::vector<Found> found;
  for (const auto& service : view_items(services.get())) add_service(service, write_size, attempt, found);
  std::sort(services_.begin(), services_.end(), by_handle);
  index(std::move(found));
}

void GattTable::add_service(const Com<Gatt::IGattDeviceService>& service, std::optional<int> write_size,
                            const ConnectAttempt& attempt, std::vector<Found>& found) {
  ServiceInfo info;
  GUID uuid{};
  UINT16 handle = 0;
  service->get_Uuid(&uuid);
  service->get_AttributeHandle(&handle);
  info.uuid = uuid_text(uuid);
  info.handle = handle;
  for (const auto& gatt : view_items(uncached_characteristics(service, attempt).get())) {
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
    found.push_back({characteristic_handle, gatt, static_cast<uint32_t>(properties)});
  }
  std::sort(info.characteristics.begin(), info.characteristics.end(), by_handle);
  services_.push_back(std::move(info));
  held_.push_back(service);
}

void GattTable::index(std::vector<Found> found) {
  // A UUID names the first characteristic of it in handle order.
  std::stable_sort(found.begin(), found.end(), by_handle);
  for (auto& each : found) {
    GUID uuid{};
    each.gatt->get_Uuid(&uuid);
    characteristics_.try_emplace(uuid_text(uuid), std::move(each.gatt), each.properties);
  }
}

Characteristic* GattTable::find(const std::string& uuid) {
  const auto found = characteristics_.find(full_uuid(uuid));
  return found == characteristics_.end() ? nullptr : &found->second;
}

void GattTable::close() noexcept {
  for (auto& [uuid, characteristic] : characteristics_) characteristic.end_subscription();
  characteristics_.clear();
  for (auto& service : held_) {
    if (const auto closable = service.as<Foundation::IClosable>()) closable->Close();
  }
  held_.clear();
}

}  // namespace brisolt::ble::winrt
