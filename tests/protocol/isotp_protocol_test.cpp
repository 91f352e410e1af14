// The ISO-TP actions through the built bridge: the refusals that come before
// any socket, exactly as the host reads them.

#include <string>

#include <gtest/gtest.h>

#include "bridge_process.hpp"
#include "protocol_support.hpp"

namespace {

using brisolt::testing::BridgeProcess;

TEST(IsotpProtocol, RefusalsBeforeAnySocketAsTheHostReadsThem) {
  BridgeProcess bridge(brisolt::testing::bridge_under_test());
  const auto failure = brisolt::testing::failure_line;
  EXPECT_EQ(bridge.request(R"({"id":1,"action":"request_isotp","data":"not base64"})"),
            failure("1", "NATIVE_IO_ERROR", "No Linux ISO-TP diagnostic session is connected."));
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"connect_isotp","interface":"can.0","rxId":2024,"txId":2016})"),
            failure("2", "SOCKETCAN_UNAVAILABLE", "A bounded SocketCAN interface name is required."));
  EXPECT_EQ(
      bridge.request(R"({"id":3,"action":"connect_isotp","interface":"vcan0","txDataLength":64,"rxId":1,"txId":2})"),
      failure("3", "NATIVE_IO_ERROR", "Classic ISO-TP requires an 8-byte link layer without bit-rate switching."));
  EXPECT_EQ(
      bridge.request(
          R"({"id":4,"action":"connect_isotp","interface":"vcan0","fd":true,"txDataLength":40,"rxId":1,"txId":2})"),
      failure("4", "NATIVE_IO_ERROR", "ISO-TP CAN FD transmit data length is unsupported."));
  EXPECT_EQ(bridge.request(R"({"id":5,"action":"connect_isotp","interface":"vcan0","rxId":2048,"txId":2016})"),
            failure("5", "NATIVE_IO_ERROR", "ISO-TP receive ID is outside the selected CAN identifier range."));
  EXPECT_EQ(bridge.request(R"({"id":6,"action":"connect_isotp","interface":"vcan0","rxId":2024,"txId":2024})"),
            failure("6", "NATIVE_IO_ERROR", "ISO-TP receive and transmit identifiers must differ."));
  EXPECT_EQ(bridge.request(R"({"id":7,"action":"disconnect_isotp"})"),
            R"({"id":7,"ok":true,"result":{"disconnected":true}})");
  bridge.close_stdin();
  EXPECT_EQ(brisolt::testing::exit_status(bridge), 0);
}

}  // namespace
