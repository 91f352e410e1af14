// The CAN monitor actions through the built bridge, on a machine that may
// have no CAN stack at all (the lab tests run them on real CAN devices).

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "bridge_process.hpp"
#include "protocol_support.hpp"

namespace {

using brisolt::testing::BridgeProcess;

TEST(CanMonitorProtocol, RefusalsAndDisconnectAnswerInTheirFixedForm) {
  BridgeProcess bridge(brisolt::testing::bridge_under_test());
  EXPECT_EQ(bridge.request(R"({"id":1,"action":"disconnect_can"})"),
            R"({"id":1,"ok":true,"result":{"disconnected":true}})");
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"connect_can","interface":"can 0"})"),
            R"({"id":2,"ok":false,"error":{"code":"SOCKETCAN_UNAVAILABLE",)"
            R"("message":"A bounded SocketCAN interface name is required."}})");
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"connect_can"})"),
            R"({"id":3,"ok":false,"error":{"code":"SOCKETCAN_UNAVAILABLE",)"
            R"("message":"A bounded SocketCAN interface name is required."}})");

  // Without a CAN stack the socket cannot open; with one, the interface is
  // missing. Either way the system's text, and the bridge goes on.
  const auto line = bridge.request(R"({"id":4,"action":"connect_can","interface":"nosuchcan0","fd":true})");
  ASSERT_TRUE(line);
  const auto answer = nlohmann::json::parse(*line);
  EXPECT_EQ(answer["ok"], false) << *line;
  const std::string message = answer["error"]["message"];
  EXPECT_TRUE(message.rfind("Opening a raw CAN socket failed: ", 0) == 0 ||
              message == "Binding the CAN socket to nosuchcan0 failed: No such device.")
      << *line;
  EXPECT_EQ(bridge.request(R"({"id":5,"action":"disconnect_can"})"),
            R"({"id":5,"ok":true,"result":{"disconnected":true}})");

  bridge.close_stdin();
  EXPECT_EQ(brisolt::testing::exit_status(bridge), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
}

}  // namespace
