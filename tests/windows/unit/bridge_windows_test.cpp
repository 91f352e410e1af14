// The bridge as the Windows build assembles it: the capability report of a
// Windows machine, and the BLE and CAN actions answering as a system
// without those layers does (Wine has no Bluetooth LE classes), with the same texts and codes as on Linux
// (every CAN action in can_unavailable_test).

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ble/ble_support.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/request_line.hpp"
#include "host_link/protocol/status.hpp"
#include "host_link/system/os_identity.hpp"
#include "native_io_bridge.hpp"
#include "recording_sink.hpp"

namespace brisolt {
namespace {

using testing::RecordingSink;

// Checks the bridge through the same path a request takes: the constructor registers the bridge's
// actions in the table, and answer() runs one JSON request line through that table and returns the
// complete response line. Whatever the bridge writes outside a response is looked for in the
// recording sink. GoogleTest builds a new fixture for each test, so no state carries over.
class WindowsBridgeTest : public ::testing::Test {
 protected:
  WindowsBridgeTest() : bridge_(probe_startup(), sink_) { bridge_.register_actions(table_); }

  std::string answer(const std::string& line) { return host_link::answer_line(line, table_); }

  // Members are built in declaration order: the sink must come before the bridge constructed with
  // it, and the table exists by the time the constructor body registers actions.
  RecordingSink sink_;
  NativeIoBridge bridge_;
  host_link::ActionTable table_;
};

TEST_F(WindowsBridgeTest, FillsEveryActionOfTheTable) {
  for (const auto name : host_link::ACTION_NAMES) EXPECT_TRUE(table_.has(name)) << name;
}

TEST_F(WindowsBridgeTest, StatusNamesWindowsAndItsRelease) {
  const host_link::OsIdentity os = host_link::os_identity();
  EXPECT_EQ(os.name, "windows");
  // The whole string must match: "10.0.19045" passes, "10.0" does not.
  EXPECT_TRUE(std::regex_match(os.release, std::regex(R"(\d+\.\d+\.\d+)"))) << os.release;

  const std::string ble_text = std::string(ble::BLE_SUPPORT_MISSING);
  // The text is compared exactly, so key order, spacing and the final newline all count. Release
  // and runtime version vary, so they are spliced in.
  EXPECT_EQ(answer(R"({"id":1,"action":"status"})"),
            R"({"id":1,"ok":true,"result":{"platform":"windows","platformRelease":")" + os.release +
                R"(","runtimeVersion":")" + host_link::runtime_version() + R"(","ble":{"available":false,"error":")" +
                ble_text +
                R"("},"serial":{"available":true,"error":null},)"
                R"("socketcan":{"available":false,"mode":"passive_read_only"},)"
                R"("isotp":{"available":false,"mode":"exact-address-read-only","canFdLinkLayerConfiguration":true,)"
                R"("canFdDataLengths":[8,12,16,20,24,32,48,64]},"j1939":{"available":false,)"
                R"("mode":"allowlisted-request-only","allowedPgns":[60928,65226,65227]}}})"
                "\n");
}

TEST_F(WindowsBridgeTest, TheBleTextIsAPlainErrorNotADeviceOrPermissionFailure) {
  // The message is the same constant that the status report gives as its BLE error.
  EXPECT_EQ(answer(R"({"id":2,"action":"scan_ble","timeoutSeconds":1})"),
            R"({"id":2,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":")" +
                std::string(ble::BLE_SUPPORT_MISSING) + "\"}}\n");
}

TEST_F(WindowsBridgeTest, CanActionsAnswerAsWithoutSocketCan) {
  EXPECT_EQ(
      answer(R"({"id":3,"action":"connect_can","interface":"can0"})"),
      R"({"id":3,"ok":false,"error":{"code":"SOCKETCAN_UNAVAILABLE","message":"SocketCAN passive observation is available only on Linux."}})"
      "\n");
  // Disconnecting succeeds although nothing was connected, unlike the connect above.
  EXPECT_EQ(answer(R"({"id":4,"action":"disconnect_j1939"})"), R"({"id":4,"ok":true,"result":{"disconnected":true}})"
                                                               "\n");
}

TEST_F(WindowsBridgeTest, CloseWithNothingOpenWritesNothingAndCanRepeat) {
  bridge_.close();
  bridge_.close();
  // Checked after both calls, so output from either one fails the test.
  EXPECT_TRUE(sink_.lines().empty());
}

}  // namespace
}  // namespace brisolt
