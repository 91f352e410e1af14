#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::ble::winrt {

// Windows Runtime type signatures, the text parameterized_iid() hashes.
namespace signature {

// rc(Name;{iid of the default interface})
std::string runtime_class(std::string_view name, std::string_view default_interface_iid);
// enum(Name;i4): an enumeration.
std::string enumeration(std::string_view name);
// enum(Name;u4): a [Flags] enumeration.
std::string flags(std::string_view name);
// pinterface({generic iid};argument;...): an instantiation of a parameterized
// interface or delegate.
std::string instantiation(std::string_view generic_iid, std::initializer_list<std::string_view> arguments);

inline constexpr std::string_view INSPECTABLE = "cinterface(IInspectable)";
inline constexpr std::string_view GUID_TYPE = "g16";
inline constexpr std::string_view UINT8_TYPE = "u1";

// The IIDs of the parameterized types of Windows.Foundation (the
// ParameterizedInterface IDs of their metadata).
inline constexpr std::string_view IASYNC_OPERATION = "9fc2b0bb-e446-44e2-aa61-9cab8f636af2";
inline constexpr std::string_view ASYNC_OPERATION_COMPLETED_HANDLER = "fcdcf02c-e5d8-4478-915a-4d90b74b83a5";
inline constexpr std::string_view TYPED_EVENT_HANDLER = "9de1c534-6ae1-11e0-84e1-18a905bcc53f";
inline constexpr std::string_view IREFERENCE = "61c17706-2d65-11e0-9ae8-d48564015472";
inline constexpr std::string_view IITERABLE = "faa585ea-6214-4217-afda-7f46de5869b3";
inline constexpr std::string_view IITERATOR = "6a79e863-4300-459a-9966-cbb660963ee1";
inline constexpr std::string_view IVECTOR_VIEW = "bbe1fa4c-b0e3-4583-baef-1f1b2e483e56";
inline constexpr std::string_view IVECTOR = "913337e9-11a1-4345-a3a2-4e7f956e222d";

}  // namespace signature

// An instantiation of a parameterized type, by the name its C declaration
// has in a MIDL or widl header (e.g. __FIAsyncOperation_1_Windows__CDevices__CBluetooth__CBluetoothLEDevice).
struct Instantiation {
  std::string abi_name;
  std::string signature;
};

// Every parameterized instantiation in the BLE layer's declarations
// (src/ble/winrt/ble_winrt.idl), with its signature.
const std::vector<Instantiation>& ble_instantiations();

}  // namespace brisolt::ble::winrt
