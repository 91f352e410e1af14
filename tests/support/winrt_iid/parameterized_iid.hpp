#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisolt::ble::winrt {

// A GUID in the fields of the Windows GUID structure (on Windows, the same
// layout as GUID).
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, no braces.
std::string to_string(const Guid& guid);

// The IID of an instantiation of a parameterized Windows Runtime interface or
// delegate (IAsyncOperation<T>, TypedEventHandler<S, A>, IVectorView<T>, ...),
// from the signature of the instantiated type, e.g. for
// IAsyncOperation<BluetoothLEDevice>
//   pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};
//              rc(Windows.Devices.Bluetooth.BluetoothLEDevice;{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}))
// (without the line break),
// as the Windows Runtime type system defines it: a name-based (version 5)
// UUID, the SHA-1 of the 16 bytes of the namespace GUID
// 11f47ad5-7b73-42c0-abae-878b1e16adee in network byte order followed by the
// signature's UTF-8 bytes, the first 16 bytes of the digest read in network
// byte order, with the version and variant bits set.
Guid parameterized_iid(std::string_view signature);

}  // namespace brisolt::ble::winrt
