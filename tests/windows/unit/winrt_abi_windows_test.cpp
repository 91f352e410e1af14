// The IIDs of the Windows Runtime declarations the BLE layer calls through
// (src/ble/winrt/ble_winrt.idl, compiled by widl into ble_winrt.h). A wrong IID
// or a missing instantiation works against a fake and fails on Windows, so
// every IID the header defines is pinned here: an interface's to the value
// Microsoft publishes for the type, an instantiation's to the IID of its
// signature computed by parameterized_iid(). ble_winrt_iids.inc lists the
// header's IIDs (made at build time from it), so an interface added to the
// IDL without its pin fails too.

#include <windows.h>
// This file defines the IID_ constants that ble_winrt.h declares: initguid.h comes first,
// an order that the sorting of includes must keep.
// clang-format off
#include <initguid.h>
#include <ble_winrt.h>
// clang-format on

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "winrt_iid/parameterized_iid.hpp"
#include "winrt_iid/winrt_signatures.hpp"

namespace brisolt::ble::winrt {
namespace {

// An IID as the header gives it twice: the IID_ constant and __uuidof.
struct Declared {
  std::string_view name;
  GUID iid;
  GUID uuidof;
};

// __uuidof of a type whose name has commas (TypedEventHandler<S, A>), which
// the __uuidof macro could not take.
template <class T>
GUID uuid_of() {
  return __uuidof(T);
}

// The interfaces of their own that ble_winrt.h defines an IID for.
const std::vector<Declared>& declared_interfaces() {
  static const std::vector<Declared> all = {
#define WINRT_INTERFACE(name) {#name, IID_##name, uuid_of<name>()},
#define WINRT_INSTANTIATION(name)
#include <ble_winrt_iids.inc>
#undef WINRT_INTERFACE
#undef WINRT_INSTANTIATION
  };
  return all;
}

// The instantiations of parameterized types that ble_winrt.h declares: widl's,
// and the one declared by hand in the IDL.
const std::vector<Declared>& declared_instantiations() {
  static const std::vector<Declared> all = {
#define WINRT_INTERFACE(name)
#define WINRT_INSTANTIATION(name) {#name, IID_##name, uuid_of<name>()},
#include <ble_winrt_iids.inc>
#undef WINRT_INTERFACE
#undef WINRT_INSTANTIATION
      {"__FIVector_1_GUID", uuid_of<ABI::Windows::Foundation::Collections::IVector<GUID>>(),
       uuid_of<ABI::Windows::Foundation::Collections::IVector<GUID>>()},
  };
  return all;
}

// The IID Microsoft gives each type (its Windows metadata, as the Windows
// SDK's headers and public bindings of the same types publish it; robuffer.h
// for IBufferByteAccess).
const std::map<std::string_view, std::string_view> DOCUMENTED = {
    {"__x_ABI_CWindows_CDevices_CRadios_CIRadio", "252118df-b33e-416a-875f-1cf38ae2d83e"},
    {"__x_ABI_CWindows_CDevices_CEnumeration_CIDeviceInformation2", "f156a638-7997-48d9-a10c-269d46533f48"},
    {"__x_ABI_CWindows_CDevices_CEnumeration_CIDeviceInformationPairing", "2c4769f5-f684-40d5-8469-e8dbaab70485"},
    {"__x_ABI_CWindows_CDevices_CEnumeration_CIDeviceInformationPairing2", "f68612fd-0aee-4328-85cc-1c742bb1790d"},
    {"__x_ABI_CWindows_CDevices_CEnumeration_CIDeviceInformationCustomPairing", "85138c02-4ee6-4914-8370-107a39144c0e"},
    {"__x_ABI_CWindows_CDevices_CEnumeration_CIDevicePairingRequestedEventArgs",
     "f717fc56-de6b-487f-8376-0180aca69963"},
    {"__x_ABI_CWindows_CDevices_CEnumeration_CIDevicePairingResult", "072b02bf-dd95-4025-9b37-de51adba37b7"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothAdapter", "7974f04c-5f7a-4a34-9225-a855f84b1a8b"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothAdapterStatics", "8b02fb6a-ac4c-4741-8661-8eab7d17ea9f"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothDeviceId", "c17949af-57c1-4642-bcce-e6c06b20ae76"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothLEDevice", "b5ee2f7b-4ad8-4642-ac48-80a0b500e887"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothLEDevice2", "26f062b3-7aee-4d31-baba-b1b9775f5916"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothLEDevice3", "aee9e493-44ac-40dc-af33-b2c13c01ca46"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothLEDevice4", "2b605031-2248-4b2f-acf0-7cee36fc5870"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CIBluetoothLEDeviceStatics", "c8cf1a19-f0b6-4bf0-8689-41303de2d9f4"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisement",
     "066fb2b7-33d1-4e7d-8367-cf81d0f79653"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisementReceivedEventArgs",
     "27987ddf-e596-41be-8d43-9e6731d4a913"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisementWatcher",
     "a6ac336f-f3d3-4297-8d6c-c81ea6623f40"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEAdvertisementWatcherStoppedEventArgs",
     "dd40f84d-e7b9-43e3-9c04-0685d085fd8c"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CAdvertisement_CIBluetoothLEManufacturerData",
     "912dba18-6963-4533-b061-4694dafb34e5"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattCharacteristic",
     "59cb50c1-5934-4f68-a198-eb864fa44e6b"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattCharacteristic3",
     "3f3c663e-93d4-406b-b817-db81f8ed53b3"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattCharacteristicsResult",
     "1194945c-b257-4f3e-9db7-f68bc9a9aef2"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattDeviceService",
     "ac7b7c05-b33c-47cf-990f-6b8f5577df71"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattDeviceService3",
     "b293a950-0c53-437c-a9b3-5c3210c6e569"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattDeviceServicesResult",
     "171dd3ee-016d-419d-838a-576cf475a3d8"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattSession",
     "d23b5143-e04e-4c24-999c-9c256f9856b1"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattSessionStatics",
     "2e65b95c-539f-4db7-82a8-73bdbbf73ebf"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattValueChangedEventArgs",
     "d21bdb54-06e3-4ed8-a263-acfac8ba7313"},
    {"__x_ABI_CWindows_CDevices_CBluetooth_CGenericAttributeProfile_CIGattWriteResult",
     "4991ddb1-cb2b-44f7-99fc-d29a2871dc9b"},
    {"IBufferByteAccess", "905a0fef-bc53-11df-8c49-001e4fc686da"},
};

Guid guid_of(const GUID& iid) {
  Guid guid;
  guid.data1 = iid.Data1;
  guid.data2 = iid.Data2;
  guid.data3 = iid.Data3;
  for (size_t i = 0; i < guid.data4.size(); ++i) guid.data4[i] = iid.Data4[i];
  return guid;
}

TEST(WinrtAbi, EveryInterfaceHasTheDocumentedIid) {
  for (const auto& declared : declared_interfaces()) {
    const auto documented = DOCUMENTED.find(declared.name);
    ASSERT_NE(documented, DOCUMENTED.end()) << declared.name << " has no documented IID here";
    EXPECT_EQ(to_string(guid_of(declared.iid)), documented->second) << declared.name;
    EXPECT_EQ(to_string(guid_of(declared.uuidof)), documented->second) << declared.name;
  }
  EXPECT_EQ(declared_interfaces().size(), DOCUMENTED.size()) << "a documented IID names no declared interface";
}

TEST(WinrtAbi, EveryInstantiationHasTheIidOfItsSignature) {
  std::map<std::string_view, const Instantiation*> by_name;
  for (const auto& i : ble_instantiations()) by_name[i.abi_name] = &i;
  for (const auto& declared : declared_instantiations()) {
    const auto known = by_name.find(declared.name);
    ASSERT_NE(known, by_name.end()) << declared.name << " has no signature in winrt_signatures.cpp";
    const auto computed = to_string(parameterized_iid(known->second->signature));
    EXPECT_EQ(to_string(guid_of(declared.iid)), computed) << declared.name << "\n" << known->second->signature;
    EXPECT_EQ(to_string(guid_of(declared.uuidof)), computed) << declared.name;
  }
  EXPECT_EQ(declared_instantiations().size(), ble_instantiations().size())
      << "a signature names no instantiation of the header";
}

// The interfaces of Wine's declarations (windows.foundation.idl,
// windows.storage.streams.idl, windows.devices.enumeration.idl) the layer
// reaches: their IIDs are Microsoft's too.
TEST(WinrtAbi, TheFoundationInterfacesTheLayerUsesHaveTheDocumentedIids) {
  const std::vector<std::pair<GUID, std::string_view>> cases = {
      {__uuidof(IInspectable), "af86e2e0-b12d-4c6a-9c5a-d7aa65101e90"},
      {__uuidof(IAsyncInfo), "00000036-0000-0000-c000-000000000046"},
      {__uuidof(ABI::Windows::Foundation::IClosable), "30d5a829-7fa4-4026-83bb-d75bae4ea99e"},
      {__uuidof(ABI::Windows::Storage::Streams::IBuffer), "905a0fe0-bc53-11df-8c49-001e4fc686da"},
      {__uuidof(ABI::Windows::Storage::Streams::IBufferFactory), "71af914d-c10f-484b-bc50-14bc623b3a27"},
      {__uuidof(ABI::Windows::Devices::Enumeration::IDeviceInformation), "aba0fb95-4398-489d-8e44-e6130927011f"},
  };
  for (const auto& [iid, documented] : cases) EXPECT_EQ(to_string(guid_of(iid)), documented);
}

}  // namespace
}  // namespace brisolt::ble::winrt
