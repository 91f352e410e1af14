// The request line before it reaches an action: nesting bound, the id as the
// host wrote it, and the response lines built around it.

#include "host_link/protocol/request_line.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace brisolt::host_link;

TEST(NestedDeeperThan, CountsBracketsOutsideStringsOnly) {
  // The limit itself is allowed: 64 levels pass and the 65th is too many.
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  const std::string past_limit = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(nested_deeper_than(at_limit, 64));
  EXPECT_TRUE(nested_deeper_than(past_limit, 64));
  // The answer can't depend on brackets being balanced, as this check also has to hold for text
  // that isn't valid JSON.
  EXPECT_TRUE(nested_deeper_than(std::string(50000, '{'), 64)) << "an unclosed line counts too";
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_FALSE(nested_deeper_than(R"({"id":")" + std::string(100, '[') + R"(\"{{{"})", 64));
  // Closing brackets without openers never go below zero.
  EXPECT_FALSE(nested_deeper_than(std::string(100, ']') + std::string(64, '['), 64));
  // If the depth could fall to -100 first, 65 openers would only bring it to -35 and the nesting
  // would go unnoticed.
  EXPECT_TRUE(nested_deeper_than(std::string(100, ']') + std::string(65, '{'), 64));
}

// The id is the expected source text, quotes included for a string. None means there is no such
// member, which differs from an id of null.
struct MemberCase {
  std::string object;
  std::optional<std::string> id;
};

class RawMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(RawMemberTest, FindsTheLastTopLevelIdAsWritten) {
  const auto found = raw_member(GetParam().object, "id");
  ASSERT_EQ(found.has_value(), GetParam().id.has_value()) << GetParam().object;
  if (found) {
    EXPECT_EQ(std::string(*found), *GetParam().id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Objects, RawMemberTest,
    ::testing::Values(MemberCase{R"({"id":7,"action":"status"})", "7"},
                      MemberCase{R"({"action":"status"})", std::nullopt}, MemberCase{R"({})", std::nullopt},
                      MemberCase{R"( { "id" : [1, {"id": 2}] , "action":"x" } )", R"([1, {"id": 2}])"},
                      MemberCase{R"({"a":{"id":1},"b":"id"})", std::nullopt},
                      MemberCase{R"({"id":1,"id":"second"})", R"("second")"}, MemberCase{R"({"\u0069d":true})", "true"},
                      MemberCase{R"({"x":"\"id\":5","id":null})", "null"},
                      MemberCase{R"({"id":1267650600228229401496703205376})", "1267650600228229401496703205376"},
                      MemberCase{"{\"id\":-1.50e+3\r\n}", "-1.50e+3"}));

TEST(CompactJson, KeepsKeyOrderAndDigitsDropsBlanksEscapesToAscii) {
  EXPECT_EQ(compact_json(R"({ "b" : 1, "a" : [ 2 , 3 ] })"), R"({"b":1,"a":[2,3]})");
  EXPECT_EQ(compact_json("1267650600228229401496703205376"), "1267650600228229401496703205376");
  EXPECT_EQ(compact_json("1.0E+2"), "1.0E+2");
  // A raw é and its escape end up in the same lower-case form, and the escaped slash loses its
  // backslash.
  EXPECT_EQ(compact_json("\"caf\xc3\xa9 \\/ \\u00E9\""), R"("caf\u00e9 / \u00e9")");
  EXPECT_EQ(compact_json("\"\xf0\x9f\x98\x80\""), R"("\ud83d\ude00")");
  EXPECT_EQ(compact_json(R"("a b\tc")"), R"("a b\tc")") << "blanks inside strings stay";
  EXPECT_EQ(compact_json("\"\x7f\""), R"("\u007f")");
  // Both members stay, unlike in raw_member, where the last one is chosen.
  EXPECT_EQ(compact_json(R"({"k":"v","k":"w"})"), R"({"k":"v","k":"w"})");
}

TEST(ResponseLines, CarryTheIdTextFirst) {
  Reply result = Reply::object();
  result["b"] = 1;
  result["a"] = "\xc3\xa9";
  // The id is passed as JSON text and set into the line as a value, not as a quoted string.
  EXPECT_EQ(success_line(R"({"b":1,"a":2})", result),
            "{\"id\":{\"b\":1,\"a\":2},\"ok\":true,\"result\":{\"b\":1,\"a\":\"\\u00e9\"}}\n");
  // The third argument fixes the code, where a call with two arguments leaves the choice to
  // failure_line.
  EXPECT_EQ(failure_line("null", "Request field \"j1939 not found\" must be a number.", "NATIVE_IO_ERROR"),
            "{\"id\":null,\"ok\":false,\"error\":{\"code\":\"NATIVE_IO_ERROR\",\"message\":"
            "\"Request field \\\"j1939 not found\\\" must be a number.\"}}\n");
}

}  // namespace
