#pragma once

// The runtime classes the layer activates, by the names
// RoGetActivationFactory takes: a Windows without them has no Bluetooth LE
// for the bridge, and the fake runtime of the tests implements these.

namespace brisolt::ble::winrt {

inline constexpr wchar_t ADAPTER_CLASS[] = L"Windows.Devices.Bluetooth.BluetoothAdapter";
inline constexpr wchar_t DEVICE_CLASS[] = L"Windows.Devices.Bluetooth.BluetoothLEDevice";
inline constexpr wchar_t WATCHER_CLASS[] = L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
inline constexpr wchar_t SESSION_CLASS[] = L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";

}  // namespace brisolt::ble::winrt
