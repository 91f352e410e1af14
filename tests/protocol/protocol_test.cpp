#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "bridge_process.hpp"

namespace {

using brisolt::testing::BridgeProcess;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* BRIDGE = BRISOLT_BRIDGE_BINARY;

int exit_status(BridgeProcess& bridge) {
  const auto status = bridge.wait(10s);
  EXPECT_TRUE(status.has_value()) << "bridge did not end";
  if (!status) return -1;
  EXPECT_TRUE(WIFEXITED(*status)) << "bridge ended by a signal";
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(RequestLoop, EmptyInputWritesNothingAndExitsZero) {
  BridgeProcess bridge(BRIDGE);
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_line(5s), std::nullopt);
  EXPECT_EQ(exit_status(bridge), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST(RequestLoop, IdAloneIsNotAllowlisted) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request(R"({"id":7})"),
            R"({"id":7,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"Native I/O action is not allowlisted."}})");
}

TEST(RequestLoop, StatusAnswersWithTheCapabilityReport) {
  BridgeProcess bridge(BRIDGE);
  const auto line = bridge.request(R"({"id":1,"action":"status","extra":[1,2]})");
  ASSERT_TRUE(line);
  const auto reply = nlohmann::ordered_json::parse(*line);
  EXPECT_EQ(reply["ok"], true);
  const auto& result = reply["result"];
  EXPECT_EQ(result["platform"], "linux");
  EXPECT_EQ(result["socketcan"]["available"], true);
  EXPECT_EQ(result["isotp"]["canFdDataLengths"], json::parse("[8,12,16,20,24,32,48,64]"));
  EXPECT_EQ(result["j1939"]["allowedPgns"], json::parse("[60928,65226,65227]"));
}

}  // namespace
