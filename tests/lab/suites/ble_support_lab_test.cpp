// Whether the bridge finds its BLE support usable at start, against a real
// system bus: none at all, a bus without BlueZ, a bus on which BlueZ can be
// started, and a bus on which a process owns BlueZ's name. Those need the
// guest's Bluetooth (its system bus and BlueZ); a guest without it checks
// instead what the bridge reports and does there.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "lab_support.hpp"

namespace {

using brisolt::lab::ip_batch;
using brisolt::lab::must_run;
using brisolt::lab::run_command;
using brisolt::testing::BridgeProcess;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path BUS_SOCKET = "/run/dbus/system_bus_socket";

fs::path scratch() { return fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"); }

// A system bus with an open policy and no service files: nothing can be
// started on it, so BlueZ is only there when a process takes its name.
constexpr const char* BARE_BUS_CONFIG =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

// Takes BlueZ's name on the system bus, says so, and keeps it until its
// standard input ends.
constexpr const char* NAME_OWNER_SCRIPT = R"(#!/usr/bin/python3
import sys
import dbus
bus = dbus.SystemBus()
bus.request_name("org.bluez")
print("owned", flush=True)
sys.stdin.read()
)";

class BleSupportLab : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISOLT_LAB_ONLY();
    BRISOLT_LAB_NEEDS_BLUETOOTH();  // the system bus, and the BlueZ it can start
    stop_bus();
    fs::create_directories(BUS_SOCKET.parent_path());
  }

  void TearDown() override {
    if (brisolt::lab::in_lab_guest()) stop_bus();
  }

  // Starts dbus-daemon with the given arguments and waits for its socket.
  void start_bus(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"dbus-daemon", "--fork", "--nopidfile", "--print-pid"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = run_command(argv);
    ASSERT_EQ(result.status, 0) << result.output;
    bus_pid_ = std::atoi(result.output.c_str());
    ASSERT_GT(bus_pid_, 0) << result.output;
    ASSERT_TRUE(fs::exists(BUS_SOCKET));
  }

  void stop_bus() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    bus_pid_ = -1;
    std::error_code ignored;
    fs::remove(BUS_SOCKET, ignored);
  }

  static json ble_status() {
    BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
    const auto line = bridge.request(R"({"id":1,"action":"status"})");
    EXPECT_TRUE(line);
    return line ? json::parse(*line)["result"]["ble"] : json();
  }

  static void expect_unusable(const json& ble) {
    EXPECT_EQ(ble["available"], false) << ble;
    ASSERT_TRUE(ble["error"].is_string()) << ble;
    const std::string text = ble["error"];
    EXPECT_NE(text.find("BLE support is not installed"), std::string::npos) << text;
    EXPECT_NE(text.find("bluez"), std::string::npos) << text;
  }

  int bus_pid_ = -1;
};

TEST_F(BleSupportLab, NoSystemBusMeansUnusable) { expect_unusable(ble_status()); }

TEST_F(BleSupportLab, BusWithoutBluezMeansUnusable) {
  const auto config = scratch() / "bare-bus.conf";
  std::ofstream(config) << BARE_BUS_CONFIG;
  start_bus({"--config-file=" + config.string()});
  expect_unusable(ble_status());
}

TEST_F(BleSupportLab, BluezThatTheBusCanStartMeansUsable) {
  // The machine's own system bus configuration, with BlueZ's service file.
  ASSERT_TRUE(fs::exists("/usr/share/dbus-1/system-services/org.bluez.service"));
  start_bus({"--system"});
  EXPECT_EQ(ble_status(), json::parse(R"({"available":true,"error":null})"));
}

TEST_F(BleSupportLab, BluezNameOwnedOnTheBusMeansUsable) {
  const auto config = scratch() / "bare-bus.conf";
  std::ofstream(config) << BARE_BUS_CONFIG;
  start_bus({"--config-file=" + config.string()});

  const auto script = scratch() / "own-bluez-name.py";
  std::ofstream(script) << NAME_OWNER_SCRIPT;
  fs::permissions(script, fs::perms::owner_all);
  BridgeProcess owner(script.string());
  ASSERT_EQ(owner.read_line(std::chrono::seconds(30)), "owned") << owner.stderr_text();

  EXPECT_EQ(ble_status(), json::parse(R"({"available":true,"error":null})"));
  owner.close_stdin();
  owner.wait();
}

// A guest without Bluetooth has no system bus and no BlueZ: "status" says
// BLE is unusable, with the words that a BLE action then answers, while the
// CAN channels are available and a CAN monitor opens.
TEST(BleSupportLabWithoutBluetooth, StatusSaysBleUnavailableAndCanAvailable) {
  BRISOLT_LAB_ONLY();
  if (brisolt::lab::bluetooth_in_guest()) GTEST_SKIP() << "for a guest without Bluetooth";
  const std::string bus = "nobtcan0";
  must_run({"modprobe", "-a", "can-raw", "vcan"});
  ip_batch({"link del dev " + bus}, false);
  ip_batch({"link add dev " + bus + " type vcan", "link set " + bus + " up"});

  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto line = bridge.request(R"({"id":1,"action":"status"})");
  ASSERT_TRUE(line) << "no answer to status";
  const auto answer = json::parse(*line);
  ASSERT_EQ(answer["ok"], true) << *line;
  const auto& status = answer["result"];
  EXPECT_EQ(status["platform"], "linux") << *line;
  const auto& ble = status["ble"];
  EXPECT_EQ(ble["available"], false) << *line;
  ASSERT_TRUE(ble["error"].is_string()) << *line;
  EXPECT_NE(ble["error"].get<std::string>().find("BLE support is not installed"), std::string::npos) << *line;
  EXPECT_EQ(status["socketcan"], json::parse(R"({"available":true,"mode":"passive_read_only"})")) << *line;
  EXPECT_EQ(status["isotp"]["available"], true) << *line;
  EXPECT_EQ(status["j1939"]["available"], true) << *line;

  // A scan is refused at once, with the words of the status.
  const auto scan = bridge.request(R"({"id":2,"action":"scan_ble","timeoutSeconds":1})");
  ASSERT_TRUE(scan) << "no answer to scan_ble";
  const auto refused = json::parse(*scan);
  EXPECT_EQ(refused["ok"], false) << *scan;
  EXPECT_EQ(refused["error"]["message"], ble["error"]) << *scan;

  const auto monitor = bridge.request(R"({"id":3,"action":"connect_can","interface":")" + bus + R"("})");
  ASSERT_TRUE(monitor) << "no answer to connect_can";
  EXPECT_EQ(json::parse(*monitor)["ok"], true) << *monitor;
  EXPECT_EQ(bridge.request(R"({"id":4,"action":"disconnect_can"})"),
            R"({"id":4,"ok":true,"result":{"disconnected":true}})");
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait(), std::optional(0)) << "the bridge did not end with status 0";
  ip_batch({"link del dev " + bus}, false);
}

}  // namespace
