#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "bridge_process.hpp"
#include "protocol_support.hpp"

namespace {

using brisolt::testing::BridgeProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// Read from the environment once, before main runs, so a change to the variable from inside a test
// has no effect.
const std::string BRIDGE = brisolt::testing::bridge_under_test();

using brisolt::testing::exit_status;
using brisolt::testing::not_allowlisted;

TEST(RequestLoop, EmptyInputWritesNothingAndExitsZero) {
  BridgeProcess bridge(BRIDGE);
  bridge.close_stdin();
  // Silence alone could also come from a bridge that hangs; the zero status below is what proves
  // that it ended by itself.
  EXPECT_EQ(bridge.read_line(5s), std::nullopt);
  EXPECT_EQ(exit_status(bridge), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST(RequestLoop, IdAloneIsNotAllowlisted) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(
      bridge.request(R"({"id":7})"),
      R"({"id":7,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"Native I/O action is not allowlisted."}})");
}

TEST(RequestLoop, StatusAnswersWithTheCapabilityReport) {
  BridgeProcess bridge(BRIDGE);
  // The unknown member "extra" must not disturb the request.
  const auto line = bridge.request(R"({"id":1,"action":"status","extra":[1,2]})");
  ASSERT_TRUE(line);
  const auto reply = nlohmann::ordered_json::parse(*line);
  EXPECT_EQ(reply["ok"], true);
  const auto& result = reply["result"];
  EXPECT_EQ(result["platform"], "linux");
  EXPECT_EQ(result["socketcan"]["available"], true);
  // Array comparison covers order and length, so a value added, dropped or moved in either list
  // fails the test.
  EXPECT_EQ(result["isotp"]["canFdDataLengths"], json::parse("[8,12,16,20,24,32,48,64]"));
  EXPECT_EQ(result["j1939"]["allowedPgns"], json::parse("[60928,65226,65227]"));
}

// Lines that do not hold a request object are answered with id null.
class UnparsableLine : public ::testing::TestWithParam<std::string> {};

TEST_P(UnparsableLine, IsAnsweredWithIdNull) {
  BridgeProcess bridge(BRIDGE);
  // The line feed is added here, so the empty parameter sends a bare line feed: a blank line is
  // answered like any other bad line, not skipped.
  bridge.send_raw(GetParam() + "\n");
  const auto line = bridge.read_line();
  ASSERT_TRUE(line);
  const auto reply = json::parse(*line);
  EXPECT_TRUE(reply["id"].is_null()) << *line;
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "NATIVE_IO_ERROR");
  // The wording differs with the kind of damage, so the text only has to be there.
  EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
  // The bridge keeps serving afterwards.
  EXPECT_EQ(bridge.request(R"({"id":2})"), not_allowlisted("2"));
}

// The two strings with a NUL need their length given, since a plain literal would stop at that
// byte. The first is 26 characters of valid request and a NUL after it; the second has 8
// characters, the NUL, then 18 more; both make 27. One byte-order mark is accepted before a
// request, so the last case carries two.
INSTANTIATE_TEST_SUITE_P(Lines, UnparsableLine,
                         ::testing::Values("", "   ", "not json", R"([{"id":1,"action":"status"}])", "42",
                                           R"("status")", R"({"id":1,"action":"status")",
                                           "{\"id\":\"\xff\xfe\",\"action\":\"status\"}", "{\"id\":1}\x80",
                                           std::string("{\"id\":1,\"action\":\"status\"}\0", 27),
                                           std::string("{\"id\":1,\0\"action\":\"status\"}", 27),
                                           "\xef\xbb\xbf\xef\xbb\xbf{\"id\":1}"));

// Every kind of id comes back as the same JSON value.
class IdEcho : public ::testing::TestWithParam<std::string> {};

TEST_P(IdEcho, ComesBackUnchanged) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request(R"({"action":"nope","id":)" + GetParam() + "}"), not_allowlisted(GetParam()));
}

// The large integers are the ends of the 64-bit ranges: the greatest signed, the greatest unsigned
// and the least signed value. Passing any of them through a double would change their digits.
INSTANTIATE_TEST_SUITE_P(Ids, IdEcho,
                         ::testing::Values("null", "0", "-1", "9223372036854775807", "18446744073709551615",
                                           "-9223372036854775808", "1.5", "-0.001", R"("req-1")",
                                           R"("tab\tquote\"slash\\ nl\n")", R"("caf\u00e9 \ud83d\ude00")",
                                           R"({"a":[1,{"b":null}],"c":"d"})", "[]", "true"));

// Valid JSON that no field has to convert is served with its id: numbers past
// the double range, lone surrogate escapes, a byte-order mark before the text.
struct ServedLine {
  std::string line;
  std::string id;  // as echoed
};

class ServedWithItsId : public ::testing::TestWithParam<ServedLine> {};

TEST_P(ServedWithItsId, EchoesTheId) {
  BridgeProcess bridge(BRIDGE);
  // None of these lines has an action, so a line that was parsed ends in this refusal with its own
  // id, while one taken for unparsable would come back with id null.
  EXPECT_EQ(bridge.request(GetParam().line), not_allowlisted(GetParam().id));
}

INSTANTIATE_TEST_SUITE_P(Lines, ServedWithItsId,
                         ::testing::Values(ServedLine{R"({"id":1e400})", "1e400"},
                                           ServedLine{R"({"id":4,"ignored":-1e400})", "4"},
                                           ServedLine{R"({"id":"\ud800","x":"\udfff"})", R"("\ud800")"},
                                           ServedLine{R"({"id":["\uDBFF\u0041"]})", R"(["\udbffA"])"},
                                           ServedLine{"\xef\xbb\xbf{\"id\":5}", "5"},
                                           ServedLine{"\xef\xbb\xbf {\"id\":6} \r", "6"}));

TEST(RequestLoop, ByteOrderMarkBeforeARequestIsServed) {
  BridgeProcess bridge(BRIDGE);
  const auto line = bridge.request("\xef\xbb\xbf{\"id\":9,\"action\":\"status\"}");
  ASSERT_TRUE(line);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also fixes the order of the members: id, ok, result, and platform first within the result.
  EXPECT_EQ(line->rfind(R"({"id":9,"ok":true,"result":{"platform":)", 0), 0u) << *line;
}

// A conversion failure is the general code whatever the field is called and
// whatever it holds; values past 64 bits meet the field's own rule instead.
struct CodedLine {
  std::string line;
  std::string code;
  std::string message;  // "" when only the code is checked
};

class FieldRule : public ::testing::TestWithParam<CodedLine> {};

TEST_P(FieldRule, GivesTheCodeOfItsRule) {
  BridgeProcess bridge(BRIDGE);
  const auto line = bridge.request(GetParam().line);
  ASSERT_TRUE(line);
  const auto reply = json::parse(*line);
  // Every line of the suite has to carry id 1 for this check.
  EXPECT_EQ(reply["id"], 1) << *line;
  EXPECT_EQ(reply["error"]["code"], GetParam().code) << *line;
  if (!GetParam().message.empty()) {
    EXPECT_EQ(reply["error"]["message"], GetParam().message) << *line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FieldRule,
    ::testing::Values(
        CodedLine{R"({"id":1,"action":"connect_j1939","interface":"vcan0","sourceAddress":249,"timeoutSeconds":"abc"})",
                  "NATIVE_IO_ERROR", R"(Request field "timeoutSeconds" must be a number.)"},
        CodedLine{R"({"id":1,"action":"connect_j1939","interface":"vcan0","sourceAddress":249,"timeoutSeconds":null})",
                  "NATIVE_IO_ERROR", ""},
        CodedLine{R"({"id":1,"action":"connect_j1939","interface":"vcan0","sourceAddress":249,"timeoutSeconds":[1]})",
                  "NATIVE_IO_ERROR", ""},
        CodedLine{R"({"id":1,"action":"connect_j1939","interface":"vcan0","sourceAddress":249,"timeoutSeconds":1e400})",
                  "NATIVE_IO_ERROR", R"(Request field "timeoutSeconds" must be a finite number.)"},
        CodedLine{R"({"id":1,"action":"scan_ble","timeoutSeconds":"soon"})", "NATIVE_IO_ERROR", ""},
        CodedLine{R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:FF","timeoutSeconds":{}})",
                  "NATIVE_IO_ERROR", ""},
        CodedLine{R"({"id":1,"action":"connect_j1939","interface":"vcan0","sourceAddress":1e30})",
                  "J1939_POLICY_REJECTED", "J1939 tester source address is outside the approved J1939 address range."},
        CodedLine{
            R"({"id":1,"action":"connect_j1939","interface":"vcan0","sourceAddress":"-999999999999999999999999999999"})",
            "J1939_POLICY_REJECTED", "J1939 tester source address is outside the approved J1939 address range."},
        CodedLine{R"({"id":1,"action":"connect_isotp","interface":"vcan0","rxId":18446744073709551621,"txId":1})",
                  "NATIVE_IO_ERROR", "ISO-TP receive ID is outside the selected CAN identifier range."},
        CodedLine{R"({"id":1,"action":"connect_isotp","interface":"can\ud800","rxId":1,"txId":2})", "NATIVE_IO_ERROR",
                  R"(Request field "interface" must be a text of Unicode characters.)"}));

TEST(RequestLoop, NonAsciiIsEscapedWithLowerCaseDigits) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request("{\"id\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}"),
            not_allowlisted(R"("caf\u00e9 \ud83d\ude00")"));
}

TEST(RequestLoop, AbsentIdIsNull) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request(R"({"action":"format_disk"})"), not_allowlisted("null"));
}

TEST(RequestLoop, ActionThatIsNotAStringIsNotAllowlisted) {
  BridgeProcess bridge(BRIDGE);
  // The array contains the name of a listed action, which must not be enough to select it.
  EXPECT_EQ(bridge.request(R"({"id":3,"action":["status"]})"), not_allowlisted("3"));
  EXPECT_EQ(bridge.request(R"({"id":4,"action":null})"), not_allowlisted("4"));
}

TEST(RequestLoop, DuplicateKeysCountWithTheirLastValue) {
  BridgeProcess bridge(BRIDGE);
  // With the first values the answer would be a refusal for id 1; the success for id 2 shows that
  // both later values won.
  const auto line = bridge.request(R"({"id":1,"action":"nope","id":2,"action":"status"})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind(R"({"id":2,"ok":true,"result":{"platform":)", 0), 0u) << *line;
}

TEST(RequestLoop, CarriageReturnBeforeLineFeedIsWhiteSpace) {
  BridgeProcess bridge(BRIDGE);
  bridge.send_raw("{\"id\":5}\r\n");
  EXPECT_EQ(bridge.read_line(), not_allowlisted("5"));
}

TEST(RequestLoop, FinalLineWithoutLineFeedIsAnswered) {
  BridgeProcess bridge(BRIDGE);
  // The raw string contains a real line feed after the first object, while the second object has
  // none.
  bridge.send_raw(R"({"id":1}
{"id":2})");
  // Only the end of input completes the second line, so the close has to come before its answer
  // can be expected.
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_line(), not_allowlisted("1"));
  EXPECT_EQ(bridge.read_line(), not_allowlisted("2"));
  EXPECT_EQ(bridge.read_line(), std::nullopt);
  EXPECT_EQ(exit_status(bridge), 0);
}

TEST(RequestLoop, BurstIsAnsweredInOrderLineByLine) {
  BridgeProcess bridge(BRIDGE);
  constexpr int COUNT = 5000;
  std::string burst;
  // Odd ids ask for the status and even ones are refused, so swapped or lost replies show in "ok"
  // as well as in the id.
  for (int i = 0; i < COUNT; ++i)
    burst += (i % 2 ? R"({"action":"status","id":)" : R"({"action":"nope","id":)") + std::to_string(i) + "}\n";
  // Written from a thread of its own: the bridge answers while we still send.
  std::thread writer([&] {
    // Sent in full before the first read, the burst could stall both sides: the bridge waiting for
    // its replies to be read, the test waiting for the bridge to take more input.
    bridge.send_raw(burst);
    bridge.close_stdin();
  });
  for (int i = 0; i < COUNT; ++i) {
    const auto line = bridge.read_line();
    ASSERT_TRUE(line) << "line " << i;
    const auto reply = json::parse(*line);
    ASSERT_EQ(reply["id"], i);
    ASSERT_EQ(reply["ok"], i % 2 == 1);
  }
  // The thread uses the bridge and the burst by reference, so it must be finished before either
  // goes out of scope.
  writer.join();
  EXPECT_EQ(bridge.read_line(), std::nullopt);
  EXPECT_EQ(exit_status(bridge), 0);
}

TEST(RequestLoop, StdoutClosedByTheHostEndsWithAFailureStatusNotASignal) {
  BridgeProcess bridge(BRIDGE);
  // Writing to a pipe that nobody reads raises SIGPIPE, which by default kills the process; the
  // checks below demand an ordinary exit instead.
  bridge.close_stdout();
  bridge.send(R"({"id":1,"action":"status"})");
  // The bridge notices on its first write and ends by itself.
  const auto status = bridge.wait(10s);
  ASSERT_TRUE(status.has_value()) << "bridge hung";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST(RequestLoop, StdoutClosedWhileNothingIsAskedEndsTheBridgeToo) {
  // A host that closed our output and keeps our input open without a word
  // is gone all the same: no channel stays open for it.
  BridgeProcess bridge(BRIDGE);
  // The answered request proves that the bridge is up and serving before its output is closed. Its
  // input stays open, so only the closed output can make it end.
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"status"})").has_value(), true);
  bridge.close_stdout();
  const auto status = bridge.wait(10s);
  ASSERT_TRUE(status.has_value()) << "bridge hung";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST(RequestLoop, WritesNothingOfItsOwnOnStderr) {
  BridgeProcess bridge(BRIDGE);
  // One unparsable line and two requests, each owed exactly one reply line, so three reads empty
  // the output before the input is closed.
  bridge.send_raw("garbage\n{\"id\":1,\"action\":\"status\"}\n{\"id\":2,\"action\":\"list_can\"}\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bridge.read_line());
  bridge.close_stdin();
  EXPECT_EQ(exit_status(bridge), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
}

}  // namespace
