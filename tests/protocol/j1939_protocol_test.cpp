// The J1939 actions through the built bridge, where no kernel J1939 stack is
// needed: refusals and their codes, and the session slot. The kernel side is
// in the lab tests.

#include <string>

#include <gtest/gtest.h>

#include "bridge_process.hpp"
#include "protocol_support.hpp"

namespace {

using brisolt::testing::BridgeProcess;

const std::string BRIDGE = brisolt::testing::bridge_under_test();

std::string failure(int id, const std::string& code, const std::string& message) {
  return brisolt::testing::failure_line(std::to_string(id), code, message);
}

TEST(J1939Protocol, RefusesBeforeOpeningAndReportsThePolicyCodes) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request(R"({"id":1,"action":"disconnect_j1939"})"),
            R"({"id":1,"ok":true,"result":{"disconnected":true}})");
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"request_j1939","requestedPgn":65226})"),
            failure(2, "J1939_UNAVAILABLE", "No Linux J1939 diagnostic session is connected."));
  EXPECT_EQ(
      bridge.request(R"({"id":3,"action":"connect_j1939","interface":"vcan0","sourceAddress":254})"),
      failure(3, "J1939_POLICY_REJECTED", "J1939 tester source address is outside the approved J1939 address range."));
  EXPECT_EQ(bridge.request(R"({"id":4,"action":"connect_j1939","interface":"can 0","sourceAddress":1})"),
            failure(4, "SOCKETCAN_UNAVAILABLE", "A bounded SocketCAN interface name is required."));
  // A missing address fails its conversion, whose text names no J1939.
  const auto missing = bridge.request(R"({"id":5,"action":"connect_j1939","interface":"vcan0"})");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find(R"("code":"NATIVE_IO_ERROR")"), std::string::npos) << *missing;
  // The refused connects left no session behind.
  EXPECT_EQ(bridge.request(R"({"id":6,"action":"request_j1939","requestedPgn":59904})"),
            failure(6, "J1939_UNAVAILABLE", "No Linux J1939 diagnostic session is connected."));
}

}  // namespace
