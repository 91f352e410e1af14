// The request parser: what it accepts and refuses, and the kinds of valid
// JSON it keeps for the field conversions to judge.

#include "host_link/protocol/json_text.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace brisolt::host_link;

// Lines a general JSON parser reads the same way: the result must match it.
class AgreesWithAGeneralParser : public ::testing::TestWithParam<std::string> {};

// Compares parsed values, not text, so spacing and escape spelling don't matter, but a repeated
// key must resolve as the general parser resolves it.
TEST_P(AgreesWithAGeneralParser, OnValidText) {
  EXPECT_EQ(parse_json_text(GetParam()), Request::parse(GetParam())) << GetParam();
}

// The two long integers are the ends of the 64-bit ranges, 2^64-1 and -2^63. One past the upper
// end appears only with a fraction, which makes it a double; as a plain integer it would be kept
// as text, and the two parsers would differ.
INSTANTIATE_TEST_SUITE_P(Texts, AgreesWithAGeneralParser,
                         ::testing::Values(R"({"id":7,"action":"status"})",
                                           " \t\r\n{ \"a\" : [ 1 , -2 , 3.5e-1 , true , false , null ] } ",
                                           R"({"k":1,"k":2})",
                                           R"({"s":"tab\tquote\"slash\/back\\\\ \b\f\n\r \u00e9 \ud83d\ude00"})",
                                           "{\"raw\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}", R"([[],{},[{}],""])", "0",
                                           "-0", "1E+2", "18446744073709551615", "-9223372036854775808",
                                           "18446744073709551616.0", "1e-400", R"({"a":{"b":{"c":[1,[2,[3]]]}}})"));

// Text that is not one JSON value.
class RefusedText : public ::testing::TestWithParam<std::string> {};

TEST_P(RefusedText, FailsWithASyntaxError) { EXPECT_THROW(parse_json_text(GetParam()), JsonSyntaxError) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Texts, RefusedText,
                         ::testing::Values("", "   ", "{", "}", R"({"a":1,})", R"([1,])", R"({"a" 1})", R"({a:1})",
                                           "01", "1.", ".5", "-", "1e", "+1", "0x10", "NaN", "Infinity", "tru", "nul",
                                           R"("open)", R"("bad \x escape")", R"("\u12")", R"("\u12G4")",
                                           "\"tab\there\"", "{} {}", "{}x", "\xef\xbb\xbf{}",
                                           std::string("{\"id\":1}\0", 9), std::string("{\"a\":\"x\0y\"}", 11),
                                           "\"\xff\"", "\"\xc3\"", "\"\xc0\xb0\"", "\"\xed\xa0\x80\""));

// A double ends near 1.8e308, so 1e400 is valid JSON that overflows, and it must parse to infinity
// instead of failing. 1e-400 lies below the smallest double and becomes 0. The 28-digit number has
// a fraction, so it is rounded to a double, not kept as digits.
TEST(JsonText, NumbersPastTheDoubleRangeBecomeInfinities) {
  const Request r =
      parse_json_text(R"({"big":1e400,"small":-1e400,"tiny":1e-400,"wide":1234567890123456789012345678.9})");
  EXPECT_EQ(r["big"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r["small"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r["tiny"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(r["wide"].get<double>(), 1.2345678901234568e27);
}

// Integers keep their digits: those that fit 64 bits as such an integer,
// the others as their text, however many digits they have.
struct IntegerToken {
  std::string token;
  std::optional<std::string> kept;  // none: not kept as text
};

class IntegerDigits : public ::testing::TestWithParam<IntegerToken> {};

// The token is pasted unquoted into the object, so the parser sees a bare number unless the token
// brings its own quotes.
TEST_P(IntegerDigits, AreKeptAsWrittenPastThe64BitRange) {
  const Request r = parse_json_text(R"({"n":)" + GetParam().token + "}");
  const auto digits = integer_digits(r["n"]);
  // Ends the test on a mismatch, so kept is read below only when it holds a value.
  ASSERT_EQ(digits.has_value(), GetParam().kept.has_value()) << GetParam().token;
  if (digits) {
    EXPECT_EQ(std::string(*digits), *GetParam().kept);
  }
}

// Text starts exactly one past each 64-bit end: 18446744073709551615 is still an integer,
// 18446744073709551616 is kept as digits. A fraction or exponent makes a double whatever the size,
// and a quoted string of digits must not pass for a long integer.
INSTANTIATE_TEST_SUITE_P(
    Tokens, IntegerDigits,
    ::testing::Values(IntegerToken{"18446744073709551615", std::nullopt},
                      IntegerToken{"-9223372036854775808", std::nullopt},
                      IntegerToken{"18446744073709551616", "18446744073709551616"},
                      IntegerToken{"-9223372036854775809", "-9223372036854775809"},
                      IntegerToken{"123456789012345678901234567890", "123456789012345678901234567890"},
                      IntegerToken{"-123456789012345678901234567890", "-123456789012345678901234567890"},
                      IntegerToken{std::string(400, '7'), std::string(400, '7')},
                      IntegerToken{"123456789012345678901234567890.0", std::nullopt},
                      IntegerToken{"1e30", std::nullopt}, IntegerToken{"0", std::nullopt},
                      IntegerToken{R"("123456789012345678901234567890")", std::nullopt}));

TEST(JsonText, LoneSurrogateEscapesAreKeptInTheirThreeByteForm) {
  const Request r = parse_json_text(R"({"a":"\ud800","b":"x\udc00y","c":"\ud800\u0041","d":"\ud800\ud800\udc00"})");
  EXPECT_EQ(r["a"], "\xed\xa0\x80");
  EXPECT_EQ(r["b"], "x\xed\xb0\x80y");
  EXPECT_EQ(r["c"],
            "\xed\xa0\x80"
            "A")
      << "a high surrogate before a non-surrogate escape stands alone";
  EXPECT_EQ(r["d"], "\xed\xa0\x80\xf0\x90\x80\x80") << "the second high surrogate pairs with the low one";
}

TEST(JsonText, MessagesGiveThePlaceWithoutQuotingTheLine) {
  try {
    parse_json_text(R"({"secret":01})");
    FAIL();
  } catch (const JsonSyntaxError& e) {
    // Bytes count from 1: the brace is 1, the quoted key 2 to 9, the colon 10 and the 0 is 11. A
    // leading zero is a complete number, so the parser stops at the 1, byte 12, where a comma or
    // brace must follow.
    EXPECT_STREQ(e.what(), "expected ',' or '}' in an object at byte 12");
  }
}

struct EncodeCase {
  std::string bytes;
  std::string token;
};

class AppendJsonString : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(AppendJsonString, WritesAsciiOnly) {
  std::string out;
  append_json_string(out, GetParam().bytes);
  EXPECT_EQ(out, GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendJsonString,
    ::testing::Values(EncodeCase{"plain / text", R"("plain / text")"}, EncodeCase{"q\"b\\", R"("q\"b\\")"},
                      EncodeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                      EncodeCase{std::string("\0\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
                      EncodeCase{"caf\xc3\xa9", R"("caf\u00e9")"}, EncodeCase{"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
                      EncodeCase{"\xed\xa0\x80", R"("\ud800")"}, EncodeCase{"a\xffz", R"("a\ufffdz")"}));

TEST(JsonText, DecodeAndAppendGiveBackAnEscapedToken) {
  std::string out;
  // The value survives, not the spelling: hex digits come out in lower case and the slash loses
  // its optional backslash, but the lone surrogate is preserved.
  append_json_string(out, decode_json_string(R"("\u00E9\ud800\/")"));
  EXPECT_EQ(out, R"("\u00e9\ud800/")");
}

}  // namespace
