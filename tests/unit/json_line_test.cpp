/*
 * Checks the text that goes out on the line protocol, byte for byte, and the table that decides
 * which actions may run. Replies are built in memory, encoded and compared with literal strings,
 * so a change in escaping, key order or the final line feed shows up here. Failure lines are also
 * parsed back, to measure the message after cutting.
 */
#include "host_link/protocol/json_line.hpp"

#include <string>

#include <gtest/gtest.h>

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "host_link/protocol/request_line.hpp"
#include "host_link/protocol/status.hpp"

namespace {

using namespace brisolt::host_link;

TEST(EncodeLine, CompactAsciiWithLowerCaseEscapesAndOneLineFeed) {
  Reply r = Reply::object();
  r["name"] = "caf\xc3\xa9";        // é
  r["emoji"] = "\xf0\x9f\x98\x80";  // U+1F600, a surrogate pair
  r["control"] = std::string("\x01\x7f\t\"\\/", 6);
  r["list"] = {1, 2.5, nullptr, true};
  EXPECT_EQ(encode_line(r),
            R"({"name":"caf\u00e9","emoji":"\ud83d\ude00","control":"\u0001\u007f\t\"\\/","list":[1,2.5,null,true]})"
            "\n");
}

TEST(EncodeLine, KeysKeepInsertionOrder) {
  Reply r = Reply::object();
  r["zeta"] = 1;
  r["alpha"] = 2;
  r["mid"] = 3;
  EXPECT_EQ(encode_line(r), "{\"zeta\":1,\"alpha\":2,\"mid\":3}\n");
}

TEST(EncodeLine, InvalidUtf8IsReplacedNotFatal) {
  Reply r = Reply::object();
  // The literal is split because \xffb would be read as one hex escape.
  r["m"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(encode_line(r), "{\"m\":\"a\\ufffdb\"}\n");
}

TEST(FailureLine, CutsTheMessageToAThousandCodePoints) {
  std::string message;
  for (int i = 0; i < 1500; ++i) message += "\xc3\xa9";  // 1500 two-byte code points
  // The id is passed as JSON text: 7 goes in as a number and null as a bare null, without quotes.
  const auto line = Reply::parse(failure_line("7", message));
  const auto text = line["error"]["message"].get<std::string>();
  EXPECT_EQ(code_point_count(text), 1000u);
  // 1000 code points of two bytes each: the limit counts characters, not bytes, and no ellipsis is
  // added.
  EXPECT_EQ(text.size(), 2000u);
}

TEST(FailureLine, ShapeAndCode) {
  EXPECT_EQ(failure_line("null", "No serial adapter is connected."),
            R"({"id":null,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"No serial adapter is connected."}})"
            "\n");
  EXPECT_EQ(failure_line(R"({"a":[1,"x"]})", "Write timeout."),
            R"({"id":{"a":[1,"x"]},"ok":false,"error":{"code":"NATIVE_IO_TIMEOUT","message":"Write timeout."}})"
            "\n");
}

TEST(CutCodePoints, KeepsWholeCodePoints) {
  EXPECT_EQ(cut_code_points("ab\xc3\xa9"
                            "cd",
                            3),
            "ab\xc3\xa9");
  EXPECT_EQ(cut_code_points("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(cut_code_points("short", 1000), "short");
  EXPECT_EQ(cut_code_points("", 0), "");
}

TEST(EventLines, SerialDataEvent) {
  // Old content must be replaced, not appended to.
  std::string out = "stale";
  const uint8_t data[] = {0x41, 0x54, 0x5a, 0x0d};
  encode_data_event(out, "serial", data);
  EXPECT_EQ(out, "{\"event\":\"data\",\"channel\":\"serial\",\"data\":\"QVRaDQ==\"}\n");
}

TEST(ActionTable, UnregisteredAndUnknownNamesAreNotAllowlisted) {
  ActionTable table;
  table.set("status", [](const Request&) { return Reply::object(); });
  EXPECT_TRUE(table.has("status"));
  EXPECT_FALSE(table.has("list_can"));
  EXPECT_NO_THROW(table.run("status", Request::object()));
  // STATUS differs from the registered name only in case, so the lookup must be case-sensitive.
  for (std::string name : {"list_can", "reboot", "", "STATUS"}) {
    try {
      table.run(name, Request::object());
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Native I/O action is not allowlisted.");
    }
  }
  // A name outside the table is refused at registration, with logic_error instead of run's
  // runtime_error.
  EXPECT_THROW(table.set("format_disk", [](const Request&) { return Reply::object(); }), std::logic_error);
}

}  // namespace
