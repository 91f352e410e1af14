/*
 * Checks how the fields of a JSON request become numbers, integers, text, flags and decoded
 * Base64, and how a value is clamped. The tables hold raw JSON text, which a small helper wraps
 * into a one-field request and sends through the real parser, so parsing and conversion are tested
 * together. In the number, integer and text tables a row without an expected value means the
 * conversion must throw. Further tests cover absent fields against null ones, the failure code and
 * message of a refused conversion, and the size limit applied before Base64 is decoded.
 */
#include "host_link/protocol/fields.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "failure_of.hpp"
#include "host_link/protocol/json_text.hpp"

namespace {

using namespace brisolt::host_link;

// The snippet is pasted in as it stands, so it must be a complete JSON value: 12 gives the number
// in {"f":12}, while a string has to bring its own quotes.
Request with(const std::string& value_json) { return parse_json_text(R"({"f":)" + value_json + "}"); }

struct NumberCase {
  std::string value;               // JSON text of the field's value
  std::optional<double> expected;  // none: the conversion fails
};

class NumberConversion : public ::testing::TestWithParam<NumberCase> {};

// The fallback 5.0 is no row's expected result, so a present value that wrongly fell back to it
// would fail the comparison.
TEST_P(NumberConversion, ConvertsOrRefuses) {
  const auto& c = GetParam();
  if (c.expected) {
    EXPECT_DOUBLE_EQ(field_number(with(c.value), "f", 5.0), *c.expected);
  } else {
    EXPECT_THROW(field_number(with(c.value), "f", 5.0), std::runtime_error);
  }
}

// Booleans count as 1 and 0, and text may hold a decimal number with blanks around it, but not
// hex, "nan" or "inf". Integers too long for 64 bits are still accepted as the nearest double:
// 18446744073709551621 is 2^64 + 5 and rounds to 2^64. Only what exceeds a double's range, such as
// 1e400 or 400 nines, is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberConversion,
    ::testing::Values(NumberCase{"3", 3}, NumberCase{"-0.25", -0.25}, NumberCase{"1e2", 100}, NumberCase{"true", 1},
                      NumberCase{"false", 0}, NumberCase{R"("2.5")", 2.5}, NumberCase{R"(" 7 ")", 7},
                      NumberCase{R"("-1e-1")", -0.1}, NumberCase{"null", std::nullopt}, NumberCase{"[1]", std::nullopt},
                      NumberCase{"{}", std::nullopt}, NumberCase{R"("")", std::nullopt},
                      NumberCase{R"("abc")", std::nullopt}, NumberCase{R"("nan")", std::nullopt},
                      NumberCase{R"("inf")", std::nullopt}, NumberCase{R"("1e400")", std::nullopt},
                      NumberCase{"1e400", std::nullopt}, NumberCase{"-1e400", std::nullopt}, NumberCase{"1e30", 1e30},
                      NumberCase{"18446744073709551621", 18446744073709551621.0},
                      NumberCase{"123456789012345678901234567890", 1.2345678901234568e29},
                      NumberCase{"-123456789012345678901234567890", -1.2345678901234568e29},
                      NumberCase{std::string(400, '9'), std::nullopt}, NumberCase{R"("0x10")", std::nullopt}));

struct IntegerCase {
  std::string value;
  std::optional<int64_t> expected;
};

class IntegerConversion : public ::testing::TestWithParam<IntegerCase> {};

// Throwing and saturating are different outcomes here: an empty expected value demands an
// exception, while the 64-bit limits are ordinary results.
TEST_P(IntegerConversion, ConvertsOrRefuses) {
  const auto& c = GetParam();
  if (c.expected) {
    EXPECT_EQ(field_integer(with(c.value), "f", 0), *c.expected);
  } else {
    EXPECT_THROW(field_integer(with(c.value), "f", 0), std::runtime_error);
  }
}

// A JSON number loses its fraction toward zero, so 2.9 gives 2 and -2.9 gives -2, yet the text
// "2.5" is refused because text must be a whole number. Saturation ends where a double does: 1e300
// becomes the 64-bit maximum, but 1e400 and a bare number of 400 nines throw. Thirty nines given
// as text saturate like the number would.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerConversion,
    ::testing::Values(
        IntegerCase{"38400", 38400}, IntegerCase{"2.9", 2}, IntegerCase{"-2.9", -2}, IntegerCase{"true", 1},
        IntegerCase{"false", 0}, IntegerCase{R"("38400")", 38400}, IntegerCase{R"("-5")", -5},
        IntegerCase{R"("+5")", 5}, IntegerCase{"9223372036854775807", std::numeric_limits<int64_t>::max()},
        // Past the 64-bit range: saturated, for the field's own clamp, range or allowlist.
        IntegerCase{"9223372036854775808", std::numeric_limits<int64_t>::max()},
        IntegerCase{"18446744073709551621", std::numeric_limits<int64_t>::max()},
        IntegerCase{"1e300", std::numeric_limits<int64_t>::max()},
        IntegerCase{"-1e30", std::numeric_limits<int64_t>::min()},
        IntegerCase{"-9223372036854775809", std::numeric_limits<int64_t>::min()},
        IntegerCase{"123456789012345678901234567890", std::numeric_limits<int64_t>::max()},
        IntegerCase{"-123456789012345678901234567890", std::numeric_limits<int64_t>::min()},
        IntegerCase{std::string(400, '9'), std::nullopt}, IntegerCase{"-" + std::string(400, '9'), std::nullopt},
        IntegerCase{R"("999999999999999999999999999999")", std::numeric_limits<int64_t>::max()},
        IntegerCase{R"("-99999999999999999999")", std::numeric_limits<int64_t>::min()},
        IntegerCase{"1e400", std::nullopt}, IntegerCase{"-1e400", std::nullopt}, IntegerCase{R"("2.5")", std::nullopt},
        IntegerCase{R"("")", std::nullopt}, IntegerCase{"null", std::nullopt}, IntegerCase{"[]", std::nullopt},
        IntegerCase{R"({"a":1})", std::nullopt}));

// A fallback is used only when the key is absent. Passing std::nullopt instead makes the field
// required, and its absence then throws.
TEST(FieldConversion, AbsentFieldTakesTheFallbackAndRequiredFieldsFail) {
  const Request empty = Request::object();
  EXPECT_EQ(field_integer(empty, "baudrate", 38400), 38400);
  EXPECT_DOUBLE_EQ(field_number(empty, "timeoutSeconds", 2.5), 2.5);
  EXPECT_EQ(field_text(empty, "port", ""), "");
  EXPECT_FALSE(field_flag(empty, "fd", false));
  EXPECT_THROW(field_integer(empty, "rxId", std::nullopt), std::runtime_error);
  EXPECT_THROW(field_number(empty, "x", std::nullopt), std::runtime_error);
}

// Presence of the key decides, not its value. The flag shows it best: its fallback is true, but
// the null that is present converts to false.
TEST(FieldConversion, NullIsConvertedNotTreatedAsAbsent) {
  EXPECT_THROW(field_integer(with("null"), "f", 38400), std::runtime_error);
  EXPECT_THROW(field_text(with("null"), "f", "fallback"), std::runtime_error);
  EXPECT_FALSE(field_flag(with("null"), "f", true));
}

// Booleans are refused as text although the numeric conversions accept them as 1 and 0.
TEST(FieldConversion, TextTakesStringsUnchangedAndNumbersAsDecimalText) {
  EXPECT_EQ(field_text(with(R"("/dev/ttyUSB0 \u00e9")"), "f"), "/dev/ttyUSB0 \xc3\xa9");
  EXPECT_EQ(field_text(with("12"), "f"), "12");
  EXPECT_EQ(field_text(with("-3"), "f"), "-3");
  EXPECT_EQ(field_text(with("1.5"), "f"), "1.5");
  EXPECT_THROW(field_text(with("true"), "f"), std::runtime_error);
  EXPECT_THROW(field_text(with("[]"), "f"), std::runtime_error);
  // A lone surrogate escape is valid JSON but no character; a pair is one.
  EXPECT_THROW(field_text(with(R"("can\ud800")"), "f"), std::runtime_error);
  EXPECT_THROW(field_text(with(R"("\udc00x")"), "f"), std::runtime_error);
  // The pair D83D DE97 joins into U+1F697, which is 0x10000 + (0x3D << 10) + 0x297, and is written
  // as four UTF-8 bytes.
  EXPECT_EQ(field_text(with(R"("\ud83d\ude97")"), "f"), "\xf0\x9f\x9a\x97");
  EXPECT_THROW(field_text(with("1e400"), "f"), std::runtime_error);
}

struct TextCase {
  std::string value;                // JSON text of a number
  std::optional<std::string> text;  // none: the conversion fails
};

class NumberAsText : public ::testing::TestWithParam<TextCase> {};

// Text follows the kind of number, not its size. 400 nines are an integer and come back digit for
// digit, though the same value is refused as a number. 1e3 is not written as an integer, so it
// passes through a double and becomes "1000.0"; 1e400 has no finite double and throws. The integer
// -0 loses its sign.
TEST_P(NumberAsText, GivesTheDecimalText) {
  const auto& c = GetParam();
  if (c.text) {
    EXPECT_EQ(field_text(with(c.value), "f"), *c.text);
  } else {
    EXPECT_THROW(field_text(with(c.value), "f"), std::runtime_error);
  }
}

// Integers of any size keep the host's digits; other numbers are written as
// their double.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberAsText,
    ::testing::Values(TextCase{"0", "0"}, TextCase{"-0", "0"}, TextCase{"1.5", "1.5"}, TextCase{"1e3", "1000.0"},
                      TextCase{"-2.50E-1", "-0.25"}, TextCase{"1e30", "1e+30"},
                      TextCase{"18446744073709551615", "18446744073709551615"},
                      TextCase{"-9223372036854775808", "-9223372036854775808"},
                      TextCase{"123456789012345678901", "123456789012345678901"},
                      TextCase{"123456789012345678901234567890", "123456789012345678901234567890"},
                      TextCase{"-123456789012345678901234567890", "-123456789012345678901234567890"},
                      TextCase{"-9223372036854775809", "-9223372036854775809"},
                      TextCase{std::string(400, '9'), std::string(400, '9')}, TextCase{"1e400", std::nullopt},
                      TextCase{"-1e400", std::nullopt}));

// Whatever the field is called, a conversion failure is never taken for a
// device time-out or a missing device.
class ConversionFailureCode : public ::testing::TestWithParam<std::string> {};

// The message quotes the key, as the exact-text test below shows, and codes are chosen from
// message text, so a key can bring a keyword into the message. The result must still be the
// general code.
TEST_P(ConversionFailureCode, IsTheGeneralCode) {
  using brisolt::testing::code_of;
  const std::string key = GetParam();
  // Four kinds of bad value: text that is no number, null, a list, and a number beyond a double's
  // range. Both numeric conversions must refuse each of them.
  for (const std::string value : {R"("abc")", "null", "[1]", "1e400"}) {
    // The key is inserted without escaping, so the keys listed below must not contain a quote or a
    // backslash.
    const Request request = parse_json_text(R"({")" + key + R"(":)" + value + "}");
    EXPECT_EQ(code_of([&] { field_number(request, key, 1.0); }), "NATIVE_IO_ERROR") << key << " " << value;
    EXPECT_EQ(code_of([&] { field_integer(request, key, 1); }), "NATIVE_IO_ERROR") << key << " " << value;
  }
  EXPECT_EQ(code_of([&] { field_number(Request::object(), key, std::nullopt); }), "NATIVE_IO_ERROR");
  EXPECT_EQ(code_of([&] { field_text(parse_json_text(R"({")" + key + R"(":[]})"), key); }), "NATIVE_IO_ERROR");
}

// Each key holds words that a classification rule could react to. "permission", for instance,
// leads to BLUETOOTH_PERMISSION_DENIED when it stands in an ordinary message.
INSTANTIATE_TEST_SUITE_P(Keys, ConversionFailureCode,
                         ::testing::Values("timeoutSeconds", "notFound", "permission", "j1939 allowlist", "socketcan",
                                           "powered off"));

TEST(FieldConversion, ConversionMessagesNameTheFieldAndCarryNoFailureKeyword) {
  try {
    field_integer(Request::parse(R"({"baudrate":"fast"})"), "baudrate", 38400);
    // Reached only if the conversion succeeded; without this line the test would then pass without
    // checking anything.
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), R"(Request field "baudrate" must be an integer.)");
  }
}

struct FlagCase {
  std::string value;
  bool expected;
};

class FlagConversion : public ::testing::TestWithParam<FlagCase> {};

// No fallback is passed, since the field is present in each row. Strings and containers are judged
// by being empty or not, so the texts "false" and "0" and the list [0] are true, while numeric
// zero in either spelling is false.
TEST_P(FlagConversion, FollowsTruthiness) { EXPECT_EQ(field_flag(with(GetParam().value), "f"), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, FlagConversion,
                         ::testing::Values(FlagCase{"false", false}, FlagCase{"null", false}, FlagCase{"0", false},
                                           FlagCase{"0.0", false}, FlagCase{R"("")", false}, FlagCase{"[]", false},
                                           FlagCase{"{}", false}, FlagCase{"true", true}, FlagCase{"1", true},
                                           FlagCase{"-0.5", true}, FlagCase{R"("false")", true},
                                           FlagCase{R"("0")", true}, FlagCase{"[0]", true},
                                           FlagCase{"-123456789012345678901234567890", true},
                                           FlagCase{R"({"a":0})", true}));

// The value is raised to the lower bound and only then cut to the upper one: 0.2 becomes 1.0 and
// 40.0 becomes 15.0. For bounds in proper order the sequence makes no difference.
TEST(Clamp, RaisesFirstThenLowers) {
  EXPECT_DOUBLE_EQ(clamp_value(0.2, 1.0, 15.0), 1.0);
  EXPECT_DOUBLE_EQ(clamp_value(40.0, 1.0, 15.0), 15.0);
  EXPECT_DOUBLE_EQ(clamp_value(5.0, 1.0, 15.0), 5.0);
  EXPECT_EQ(clamp_value<int64_t>(-1, 8, 65535), 8);
  // With inverted bounds the upper bound wins, as raising comes first.
  EXPECT_EQ(clamp_value<int64_t>(0, 10, 5), 5);
}

TEST(BoundedBase64, OversizedTextIsRefusedBeforeDecodingAndTheLimitItselfPasses) {
  // The caller supplies this text, and field_base64 must throw it word for word for oversized
  // input; that is how the checks below tell a length refusal from a decoding failure.
  const std::string bound = "Write is empty or exceeds 4096 bytes.";
  // 4096 bytes need 1366 blocks of four; the last block may hold up to two
  // bytes more, which the action's own size check then refuses.
  const std::string full(5464, 'A');
  // 4096 is 1365 * 3 + 1, so 1366 blocks or 5464 characters are allowed. Without padding they
  // decode to 1366 * 3 = 4098 bytes.
  EXPECT_EQ(field_base64(with('"' + full + '"'), "f", 4096, bound).size(), 4098u);
  // One block more is refused by length alone, even though it is not Base64.
  try {
    field_base64(with('"' + full + "!!!!" + '"'), "f", 4096, bound);
    FAIL() << "an oversized text was decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), bound);
  }
  // A number is bounded as its decimal text is.
  try {
    // 5468 digits are 1367 blocks, one too many. The digits are kept as text here, so the length
    // check sees the full count.
    field_base64(with(std::string(5468, '1')), "f", 4096, bound);
    FAIL() << "an oversized number was decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), bound);
  }
  // Digits are Base64 characters, so 32 of them form 8 blocks and decode to 24 bytes.
  EXPECT_EQ(field_base64(with(std::string(32, '1')), "f", 4096, bound).size(), 24u);
  // Within the length, malformed text still gets the decoder's message.
  try {
    // Four characters are far below the limit, so the blank inside must be caught by the decoder.
    field_base64(with(R"("AB C")"), "f", 4096, bound);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()), bound);
  }
}

}  // namespace
