#include "ble/winrt/pairing.hpp"

#include <string>

namespace brisolt::ble::winrt {

namespace {

using PairingHandler = Foundation::ITypedEventHandler<Enumeration::DeviceInformationCustomPairing*,
                                                      Enumeration::DevicePairingRequestedEventArgs*>;

// The device's pairing, or none where Windows gives none for it.
Com<Enumeration::IDeviceInformationPairing> pairing_of(const Device& device) {
  Com<Enumeration::IDeviceInformation> information;
  const auto device2 = device.as<Bt::IBluetoothLEDevice2>();
  if (!device2 || FAILED(device2->get_DeviceInformation(information.put())) || !information) return nullptr;
  const auto information2 = information.as<Enumeration::IDeviceInformation2>();
  Com<Enumeration::IDeviceInformationPairing> pairing;
  if (!information2 || FAILED(information2->get_Pairing(pairing.put())) || !pairing) return nullptr;
  return pairing;
}

// Asks Windows to pair, accepting only a confirmation; the result Windows
// gives, or none.
Com<Enumeration::IDevicePairingResult> pair_confirming(Enumeration::IDeviceInformationCustomPairing* custom,
                                                       const ConnectAttempt& attempt) {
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
  check(custom->add_PairingRequested(on_requested.get(), &requested), "BLE pairing with " + attempt.target_name());
  Com<Foundation::IAsyncOperation<Enumeration::DevicePairingResult*>> operation;
  Com<Enumeration::IDevicePairingResult> result;
  try {
    check(custom->PairAsync(Enumeration::DevicePairingKinds_ConfirmOnly, operation.put()),
          "BLE pairing with " + attempt.target_name());
    result = attempt.await(operation.get());
  } catch (...) {
    custom->remove_PairingRequested(requested);
    throw;
  }
  custom->remove_PairingRequested(requested);
  return result;
}

}  // namespace

void pair(const Device& device, const ConnectAttempt& attempt) {
  const auto pairing = pairing_of(device);
  if (!pairing) {
    fail("BLE pairing with " + attempt.target_name() + " failed: Windows gives no pairing for the device.",
         "not available");
  }
  boolean paired = false;
  pairing->get_IsPaired(&paired);
  if (paired) return;
  const auto pairing2 = pairing.as<Enumeration::IDeviceInformationPairing2>();
  Com<Enumeration::IDeviceInformationCustomPairing> custom;
  if (!pairing2 || FAILED(pairing2->get_Custom(custom.put())) || !custom) {
    fail("BLE pairing with " + attempt.target_name() + " failed: Windows gives no custom pairing.", "not available");
  }
  const auto result = pair_confirming(custom.get(), attempt);
  Enumeration::DevicePairingResultStatus status = Enumeration::DevicePairingResultStatus_Failed;
  if (result) result->get_Status(&status);
  if (status == Enumeration::DevicePairingResultStatus_Paired ||
      status == Enumeration::DevicePairingResultStatus_AlreadyPaired) {
    return;
  }
  fail("BLE pairing with " + attempt.target_name() + " failed: Windows reports pairing status " +
           std::to_string(static_cast<int>(status)) + ".",
       status == Enumeration::DevicePairingResultStatus_AccessDenied ? "permission" : "BLE pairing failed");
}

}  // namespace brisolt::ble::winrt
