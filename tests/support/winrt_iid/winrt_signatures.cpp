/*
 * Builds a table that pairs the generated header's name of each Windows Runtime instantiation used
 * for BLE with its type signature. The functions in `signature` assemble the text;
 * make_ble_instantiations first prepares the signatures of the argument types, then joins them to
 * the generic interfaces through small lambdas, and ble_instantiations keeps the result.
 * parameterized_iid hashes such a signature, so one differing character, even a space or a capital
 * letter, yields an unrelated ID.
 */
#include "winrt_iid/winrt_signatures.hpp"

namespace brisolt::ble::winrt {

namespace signature {

namespace {

// The result owns its text, so the views need to last only for the call.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text.append(part);
  return text;
}

}  // namespace

// The interface ID is passed without braces, which are added here: name N and ID x give rc(N;{x}).
std::string runtime_class(std::string_view name, std::string_view default_interface_iid) {
  return concat({"rc(", name, ";{", default_interface_iid, "})"});
}

// i4 marks an enumeration whose underlying type is a signed 32-bit integer.
std::string enumeration(std::string_view name) { return concat({"enum(", name, ";i4)"}); }

// u4 marks an unsigned 32-bit underlying type, which the Windows Runtime uses for flag
// enumerations.
std::string flags(std::string_view name) { return concat({"enum(", name, ";u4)"}); }

// Each argument is itself a full signature and brings its own leading semicolon, so generic G with
// A and B gives pinterface({G};A;B). The order of the arguments is part of the identity.
std::string instantiation(std::string_view generic_iid, std::initializer_list<std::string_view> arguments) {
  std::string text = concat({"pinterface({", generic_iid, "}"});
  for (const auto argument : arguments) text.append(";").append(argument);
  return text.append(")");
}

}  // namespace signature

namespace {

using namespace signature;

// Name and signature of an entry are given separately and nothing here checks one against the
// other, so a change to either must keep them in step.
std::vector<Instantiation> make_ble_instantiations() {
  // The runtime classes, by their default interface, and the enumerations.
  const auto radio = runtime_class("Windows.Devices.Radios.Radio", "252118df-b33e-416a-875f-1cf38ae2d83e");
  const auto radio_access_status = enumeration("Windows.Devices.Radios.RadioAccessStatus");
  const auto pairing_result =
      runtime_class("Windows.Devices.Enumeration.DevicePairingResult", "072b02bf-dd95-4025-9b37-de51adba37b7");
  const auto custom_pairing = runtime_class("Windows.Devices.Enumeration.DeviceInformationCustomPairing",
                                            "85138c02-4ee6-4914-8370-107a39144c0e");
  const auto pairing_requested = runtime_class("Windows.Devices.Enumeration.DevicePairingRequestedEventArgs",
                                               "f717fc56-de6b-487f-8376-0180aca69963");
  const auto device_access_status = enumeration("Windows.Devices.Enumeration.DeviceAccessStatus");
  const auto adapter =
      runtime_class("Windows.Devices.Bluetooth.BluetoothAdapter", "7974f04c-5f7a-4a34-9225-a855f84b1a8b");
  const auto le_device =
      runtime_class("Windows.Devices.Bluetooth.BluetoothLEDevice", "b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
  // Built with flags, not enumeration: the same name with i4 would hash to a different ID.
  const auto advertisement_flags = flags("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementFlags");
  const auto manufacturer_data = runtime_class("Windows.Devices.Bluetooth.Advertisement.BluetoothLEManufacturerData",
                                               "912dba18-6963-4533-b061-4694dafb34e5");
  const auto watcher = runtime_class("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher",
                                     "a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
  const auto received =
      runtime_class("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs",
                    "27987ddf-e596-41be-8d43-9e6731d4a913");
  const auto stopped =
      runtime_class("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcherStoppedEventArgs",
                    "dd40f84d-e7b9-43e3-9c04-0685d085fd8c");
  // A std::string with its final dot, so that adding a short type name gives the full name; the
  // temporary lives until runtime_class or enumeration has copied it.
  const std::string gatt = "Windows.Devices.Bluetooth.GenericAttributeProfile.";
  const auto service = runtime_class(gatt + "GattDeviceService", "ac7b7c05-b33c-47cf-990f-6b8f5577df71");
  const auto services_result = runtime_class(gatt + "GattDeviceServicesResult", "171dd3ee-016d-419d-838a-576cf475a3d8");
  const auto characteristic = runtime_class(gatt + "GattCharacteristic", "59cb50c1-5934-4f68-a198-eb864fa44e6b");
  const auto characteristics_result =
      runtime_class(gatt + "GattCharacteristicsResult", "1194945c-b257-4f3e-9db7-f68bc9a9aef2");
  const auto communication_status = enumeration(gatt + "GattCommunicationStatus");
  const auto open_status = enumeration(gatt + "GattOpenStatus");
  const auto session = runtime_class(gatt + "GattSession", "d23b5143-e04e-4c24-999c-9c256f9856b1");
  const auto write_result = runtime_class(gatt + "GattWriteResult", "4991ddb1-cb2b-44f7-99fc-d29a2871dc9b");
  const auto value_changed = runtime_class(gatt + "GattValueChangedEventArgs", "d21bdb54-06e3-4ed8-a263-acfac8ba7313");

  // An operation comes with its completion handler; a vector with its view, a
  // view with its iterable, an iterable with its iterator. The names follow
  // the generated header's (__FI<Name>_<arity>_<argument>).
  std::vector<Instantiation> all;
  // Adds two entries from one result type: "GattOpenStatus" yields
  // __FIAsyncOperation_1_GattOpenStatus and __FIAsyncOperationCompletedHandler_1_GattOpenStatus,
  // both over the same argument.
  const auto operation = [&](const std::string& name, const std::string& result) {
    all.push_back({"__FIAsyncOperation_1_" + name, instantiation(IASYNC_OPERATION, {result})});
    all.push_back(
        {"__FIAsyncOperationCompletedHandler_1_" + name, instantiation(ASYNC_OPERATION_COMPLETED_HANDLER, {result})});
  };
  // The caller joins sender and arguments with "_" in the name, in the same order as the two
  // signatures.
  const auto event_handler = [&](const std::string& name, const std::string& sender, std::string_view args) {
    all.push_back({"__FITypedEventHandler_2_" + name, instantiation(TYPED_EVENT_HANDLER, {sender, args})});
  };
  // Adds three entries. Nothing removes duplicates, so an element type should go through either
  // this or `vector`, not both.
  const auto vector_view = [&](const std::string& name, const std::string& element) {
    all.push_back({"__FIVectorView_1_" + name, instantiation(IVECTOR_VIEW, {element})});
    all.push_back({"__FIIterable_1_" + name, instantiation(IITERABLE, {element})});
    all.push_back({"__FIIterator_1_" + name, instantiation(IITERATOR, {element})});
  };
  // Adds four entries: the vector itself and the three that vector_view contributes.
  const auto vector = [&](const std::string& name, const std::string& element) {
    all.push_back({"__FIVector_1_" + name, instantiation(IVECTOR, {element})});
    vector_view(name, element);
  };
  const auto reference = [&](const std::string& name, std::string_view value) {
    all.push_back({"__FIReference_1_" + name, instantiation(IREFERENCE, {value})});
  };

  // In the header's names "__C" takes the place of each dot, so these prefixes are the
  // counterparts of the dotted namespaces and end with the separator too.
  const std::string bt = "Windows__CDevices__CBluetooth__C";
  const std::string gatt_abi = bt + "GenericAttributeProfile__C";
  const std::string adv_abi = bt + "Advertisement__C";

  operation("Windows__CDevices__CRadios__CRadio", radio);
  // Enumerations appear in the generated names by their bare type name, while runtime classes
  // carry the whole namespace.
  operation("RadioAccessStatus", radio_access_status);
  event_handler("Windows__CDevices__CRadios__CRadio_IInspectable", radio, INSPECTABLE);

  operation("Windows__CDevices__CEnumeration__CDevicePairingResult", pairing_result);
  event_handler(
      "Windows__CDevices__CEnumeration__CDeviceInformationCustomPairing_Windows__CDevices__CEnumeration__"
      "CDevicePairingRequestedEventArgs",
      custom_pairing, pairing_requested);

  operation(bt + "BluetoothAdapter", adapter);
  operation(bt + "BluetoothLEDevice", le_device);
  operation("DeviceAccessStatus", device_access_status);
  event_handler(bt + "BluetoothLEDevice_IInspectable", le_device, INSPECTABLE);
  operation(gatt_abi + "GattDeviceServicesResult", services_result);
  // Only the view and what it brings are listed for services, so there is no __FIVector_1_ entry
  // for them.
  vector_view(gatt_abi + "GattDeviceService", service);

  reference("BluetoothLEAdvertisementFlags", advertisement_flags);
  // Declared by hand beside the generated ones (ble_winrt.idl): the vector alone.
  all.push_back({"__FIVector_1_GUID", instantiation(IVECTOR, {GUID_TYPE})});
  vector(adv_abi + "BluetoothLEManufacturerData", manufacturer_data);
  event_handler(adv_abi + "BluetoothLEAdvertisementWatcher_" + adv_abi + "BluetoothLEAdvertisementReceivedEventArgs",
                watcher, received);
  event_handler(
      adv_abi + "BluetoothLEAdvertisementWatcher_" + adv_abi + "BluetoothLEAdvertisementWatcherStoppedEventArgs",
      watcher, stopped);

  // The name uses the C type BYTE, whereas the signature needs the type system's own term for it,
  // held in UINT8_TYPE.
  reference("BYTE", UINT8_TYPE);
  vector_view(gatt_abi + "GattCharacteristic", characteristic);
  operation(gatt_abi + "GattCharacteristicsResult", characteristics_result);
  operation("GattCommunicationStatus", communication_status);
  operation("GattOpenStatus", open_status);
  operation(gatt_abi + "GattSession", session);
  operation(gatt_abi + "GattWriteResult", write_result);
  event_handler(gatt_abi + "GattCharacteristic_" + gatt_abi + "GattValueChangedEventArgs", characteristic,
                value_changed);
  return all;
}

}  // namespace

// The table is built on the first call, and the language makes that initialization happen once
// even with several threads. Later calls return the same vector, so references into it stay valid
// until static objects are destroyed at exit.
const std::vector<Instantiation>& ble_instantiations() {
  static const std::vector<Instantiation> all = make_ble_instantiations();
  return all;
}

}  // namespace brisolt::ble::winrt
