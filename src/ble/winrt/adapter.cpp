/*
 * Finds the default Bluetooth adapter and its radio through asynchronous Windows Runtime calls,
 * and throws as soon as one of them cannot serve LE. Both waits share one absolute deadline, so
 * time spent on the adapter shortens what is left for the radio.
 */
#include "ble/winrt/adapter.hpp"

#include "ble/winrt/runtime_classes.hpp"

namespace brisolt::ble::winrt {

namespace {

Com<Bt::IBluetoothAdapter> default_adapter(Clock::time_point deadline) {
  const auto statics = activation_factory<Bt::IBluetoothAdapterStatics>(ADAPTER_CLASS, "Finding the Bluetooth adapter");
  Com<Foundation::IAsyncOperation<Bt::BluetoothAdapter*>> find;
  check(statics->GetDefaultAsync(find.put()), "Finding the Bluetooth adapter");
  // The empty hook adds no failure of its own, so a missed deadline ends in the general timeout
  // failure of await_operation.
  return await_operation(find.get(), deadline, "Finding the Bluetooth adapter", [] {});
}

Com<Radios::IRadio> radio_of(Bt::IBluetoothAdapter* adapter, Clock::time_point deadline) {
  Com<Foundation::IAsyncOperation<Radios::Radio*>> get_radio;
  check(adapter->GetRadioAsync(get_radio.put()), "Reading the Bluetooth radio");
  return await_operation(get_radio.get(), deadline, "Reading the Bluetooth radio", [] {});
}

}  // namespace

void require_usable_adapter(Clock::time_point deadline) {
  const auto adapter = default_adapter(deadline);
  // The operation can complete and still yield a null pointer, so a null check follows the wait.
  if (!adapter) fail("Bluetooth adapter is not available: Windows reports none.", "not available");
  boolean low_energy = false;
  check(adapter->get_IsLowEnergySupported(&low_energy), "Reading the Bluetooth adapter");
  if (!low_energy)
    fail("Bluetooth adapter is not available for LE: it supports classic Bluetooth only.", "not available");
  const auto radio = radio_of(adapter.get(), deadline);
  if (!radio) fail("Bluetooth adapter is not available: Windows gives no radio for it.", "not available");
  Radios::RadioState state = Radios::RadioState_Unknown;
  check(radio->get_State(&state), "Reading the Bluetooth radio");
  // Only On passes: an unknown or disabled radio is reported as powered off too.
  if (state != Radios::RadioState_On) fail("Bluetooth adapter is powered off: its radio is off.", "powered off");
}

}  // namespace brisolt::ble::winrt
