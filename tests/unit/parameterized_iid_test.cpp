// The parameterized interface IDs of the Windows Runtime, computed from type
// signatures (tests/support/winrt_iid/), against SHA-1's standard vectors and IIDs
// published for the same instantiations: the Windows SDK's headers
// (IAsyncOperation<bool>, IAsyncOperation<BluetoothLEDevice>,
// IAsyncOperation<GattDeviceServicesResult>, IVectorView<GattDeviceService>,
// TypedEventHandler<BluetoothLEDevice, IInspectable>, IVector<GUID>) and
// public bindings of the same API (IReference<UInt8>,
// IAsyncOperation<GattCommunicationStatus>,
// TypedEventHandler<BluetoothLEAdvertisementWatcher,
// BluetoothLEAdvertisementReceivedEventArgs>). Built into the Windows unit
// tests as well.

#include "winrt_iid/parameterized_iid.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "winrt_iid/sha1.hpp"
#include "winrt_iid/winrt_signatures.hpp"

namespace brisolt::ble::winrt {
namespace {

// Two lower-case digits for each byte, high half first, so 0xda gives "da". The published digests
// are written the same way and can be compared as strings.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const auto b : bytes) {
    text.push_back(HEX[b >> 4]);
    text.push_back(HEX[b & 0xf]);
  }
  return text;
}

std::string sha1_hex(std::string_view message) {
  const auto* data = reinterpret_cast<const uint8_t*>(message.data());
  // The digest is a temporary that hex only views. It lives until the end of this full expression,
  // by which time hex has built its own string.
  return hex(sha1({data, message.size()}));
}

// The digest may be a view because the cases point it at string literals, which last for the whole
// program. The message owns its bytes, since some are generated, up to a million characters.
struct Sha1Case {
  std::string message;
  std::string_view digest;
};

class Sha1 : public ::testing::TestWithParam<Sha1Case> {};

TEST_P(Sha1, GivesTheStandardDigest) { EXPECT_EQ(sha1_hex(GetParam().message), GetParam().digest); }

// FIPS 180 and RFC 3174's vectors, and the lengths around the end of a block,
// where the padding takes one more block (55 bytes fit with the length, 56 do
// not).
INSTANTIATE_TEST_SUITE_P(Vectors, Sha1,
                         ::testing::Values(Sha1Case{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                                           Sha1Case{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                                           Sha1Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                                    "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                                           Sha1Case{"The quick brown fox jumps over the lazy dog",
                                                    "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
                                           Sha1Case{std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
                                           Sha1Case{std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
                                           Sha1Case{std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
                                           Sha1Case{std::string(1000000, 'a'),
                                                    "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}));

// Looks up a table entry by its exact ABI name. The reference returned points into the collection
// behind ble_instantiations(), so that collection has to outlive this call. A misspelt name throws
// instead of giving an empty signature. The calls are made while GoogleTest builds the parameter
// lists, before a test body runs, so such a throw isn't reported as one failed case.
const Instantiation& instantiation_named(std::string_view abi_name) {
  const auto& all = ble_instantiations();
  const auto found = std::find_if(all.begin(), all.end(), [&](const auto& i) { return i.abi_name == abi_name; });
  if (found == all.end()) throw std::runtime_error("no instantiation " + std::string(abi_name));
  return *found;
}

// The signature is the text that gets hashed, so its punctuation and case matter. The IID is
// written as to_string gives it: lower case, with hyphens and without braces.
struct PublishedCase {
  std::string signature;
  std::string_view iid;
};

class PublishedIid : public ::testing::TestWithParam<PublishedCase> {};

TEST_P(PublishedIid, IsTheIidOfItsSignature) {
  EXPECT_EQ(to_string(parameterized_iid(GetParam().signature)), GetParam().iid) << GetParam().signature;
}

INSTANTIATE_TEST_SUITE_P(Foundation, PublishedIid,
                         ::testing::Values(PublishedCase{"pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)",
                                                         "cdb5efb3-5788-509d-9be1-71ccb8a3362a"},
                                           PublishedCase{"pinterface({61c17706-2d65-11e0-9ae8-d48564015472};u1)",
                                                         "e5198cc8-2873-55f5-b0a1-84ff9e4aad62"}));

INSTANTIATE_TEST_SUITE_P(
    BleLayer, PublishedIid,
    ::testing::Values(
        PublishedCase{
            instantiation_named("__FIAsyncOperation_1_Windows__CDevices__CBluetooth__CBluetoothLEDevice").signature,
            "375f9d67-74a2-5f91-a11d-169093718d41"},
        PublishedCase{instantiation_named("__FIAsyncOperation_1_Windows__CDevices__CBluetooth__"
                                          "CGenericAttributeProfile__CGattDeviceServicesResult")
                          .signature,
                      "e7c667f6-e874-500f-86ff-760ca6f07a58"},
        PublishedCase{instantiation_named("__FIVectorView_1_Windows__CDevices__CBluetooth__"
                                          "CGenericAttributeProfile__CGattDeviceService")
                          .signature,
                      "7c8e7fdd-a1a1-528a-81d1-296769227a08"},
        PublishedCase{instantiation_named("__FITypedEventHandler_2_Windows__CDevices__CBluetooth__CAdvertisement__"
                                          "CBluetoothLEAdvertisementWatcher_Windows__CDevices__CBluetooth__"
                                          "CAdvertisement__CBluetoothLEAdvertisementReceivedEventArgs")
                          .signature,
                      "90eb4eca-d465-5ea0-a61c-033c8c5ecef2"},
        PublishedCase{instantiation_named("__FITypedEventHandler_2_Windows__CDevices__CBluetooth__"
                                          "CBluetoothLEDevice_IInspectable")
                          .signature,
                      "a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d"},
        PublishedCase{instantiation_named("__FIAsyncOperation_1_GattCommunicationStatus").signature,
                      "3ff69516-1bfb-52e9-9ee6-e5cdb78e1683"},
        PublishedCase{instantiation_named("__FIVector_1_GUID").signature, "482e676d-b913-5ec1-afa8-5f96922e94ae"},
        PublishedCase{instantiation_named("__FIReference_1_BYTE").signature, "e5198cc8-2873-55f5-b0a1-84ff9e4aad62"}));

// Covers the whole table, including entries that have no published IID to compare with. It can't
// prove such an IID right, but it does catch an entry copied without changing its name or
// signature.
TEST(ParameterizedIid, EveryInstantiationHasOneNameAndADistinctIid) {
  std::set<std::string> names;
  std::set<std::string> iids;
  for (const auto& i : ble_instantiations()) {
    // The second member of insert's result is false when the value was already in the set, which
    // is how a duplicate shows.
    EXPECT_TRUE(names.insert(i.abi_name).second) << i.abi_name;
    const auto iid = parameterized_iid(i.signature);
    EXPECT_TRUE(iids.insert(to_string(iid)).second) << i.abi_name;
    // A name-based (version 5) UUID of the RFC 4122 variant.
    EXPECT_EQ(iid.data3 >> 12, 5) << i.abi_name;
    // The variant is the top two bits of this byte, which must be 10. In
    // e5198cc8-2873-55f5-b0a1-84ff9e4aad62, data3 is 55f5 and gives version 5, while data4 starts
    // with b0, and b0 shifted right by 6 is 2.
    EXPECT_EQ(iid.data4[0] >> 6, 2) << i.abi_name;
  }
}

}  // namespace
}  // namespace brisolt::ble::winrt
