/*
 * Pins the strict base64 codec from both sides: valid texts must decode to known bytes and encode
 * back to the same text, and malformed or non-canonical texts must throw std::runtime_error.
 */
#include "host_link/protocol/base64.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace brisolt::host_link;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct ValidCase {
  std::string text;
  std::string decoded;
};

class Base64Valid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(Base64Valid, DecodesAndEncodesBack) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_base64_strict(c.text), bytes(c.decoded));
  EXPECT_EQ(encode_base64(bytes(c.decoded)), c.text);
}

// "Zg==" is Z=25, g=32, so the bits 011001 100000 give 0x66, "f", and four spare zero bits. The
// binary cases pass a length because a plain literal would end at its first zero byte.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Valid,
                         ::testing::Values(ValidCase{"", ""}, ValidCase{"Zg==", "f"}, ValidCase{"Zm8=", "fo"},
                                           ValidCase{"Zm9v", "foo"}, ValidCase{"Zm9vYg==", "foob"},
                                           ValidCase{"Zm9vYmE=", "fooba"}, ValidCase{"Zm9vYmFy", "foobar"},
                                           ValidCase{"+/+/", std::string("\xfb\xff\xbf", 3)},
                                           ValidCase{"AAE=", std::string("\x00\x01", 2)}));

class Base64Invalid : public ::testing::TestWithParam<std::string> {};

TEST_P(Base64Invalid, IsRefused) { EXPECT_THROW(decode_base64_strict(GetParam()), std::runtime_error); }

// In "Zh==" h is 33, 100001, so the last of its four spare bits is set; a lenient decoder would
// also return "f".
INSTANTIATE_TEST_SUITE_P(Malformed, Base64Invalid,
                         ::testing::Values("Zg", "Zg=", "Zm9vY", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v\r\n",
                                           "Zg==Zg==", "=Zm9", "Z=m9", "Zm=v", "Z===", "====", "Zm9-", "Zm9_", "Zm9*",
                                           "Zm9\xc3\xa9", "Zg===",
                                           // bits set past the last byte: not the canonical text
                                           "Zh==", "Zm9=", "AB=="));

// 256 bytes are 85 groups of three plus one, so this covers padding too; the 344 characters must
// stay on one line.
TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  const std::string text = encode_base64(all);
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
  EXPECT_EQ(decode_base64_strict(text), all);
}

}  // namespace
