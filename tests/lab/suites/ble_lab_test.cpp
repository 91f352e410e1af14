// The BLE channel against the real stack in the guest: a system bus,
// bluetoothd, and emulated controllers (btvirt; hci0 mostly fails its reset under
// emulation, so the bridge's adapter is hci1 or hci0) with the lab's own peripheral
// (ble_peripheral.py) advertising and serving GATT on hci2.
//
// The suite sets the stack up once; each test starts its own bridge.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ble_stack.hpp"
#include "bridge_process.hpp"
#include "host_link/protocol/base64.hpp"
#include "lab_support.hpp"
#include "pty_peer.hpp"

namespace {

using brisolt::lab::Bluez;
using brisolt::lab::CONTROL_POINT;
using brisolt::lab::decode_notification;
using brisolt::lab::HEART_RATE;
using brisolt::lab::MEASUREMENT;
using brisolt::lab::monotonic_ns;
using brisolt::lab::read_events;
using brisolt::testing::BridgeProcess;
using brisolt::testing::canonical_mode;
using brisolt::testing::Pty;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Copies of the ACL packets a controller receives, through a raw HCI
// socket: the ATT opcode tells a write request (0x12) from a write command
// (0x52), which BlueZ does not tell the peripheral application.
class AirSniffer {
 public:
  // `adapter` is BlueZ's name of the controller, "hci2" say.
  explicit AirSniffer(const std::string& adapter) {
    const auto device = std::stoul(adapter.substr(3));
    fd_ = ::socket(AF_BLUETOOTH_, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI_);
    if (fd_ < 0) throw std::runtime_error(std::string("raw HCI socket: ") + std::strerror(errno));
    struct {
      uint32_t type_mask;
      uint32_t event_mask[2];
      uint16_t opcode;
    } filter{1u << ACL_PACKET, {0, 0}, 0};
    if (::setsockopt(fd_, SOL_HCI_, HCI_FILTER_, &filter, sizeof filter) != 0)
      throw std::runtime_error(std::string("HCI filter: ") + std::strerror(errno));
    struct {
      sa_family_t family;
      uint16_t device;
      uint16_t channel;
    } address{AF_BLUETOOTH_, static_cast<uint16_t>(device), 0};
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(std::string("bind raw HCI socket: ") + std::strerror(errno));
  }
  ~AirSniffer() { ::close(fd_); }
  AirSniffer(const AirSniffer&) = delete;
  AirSniffer& operator=(const AirSniffer&) = delete;

  // The ATT opcode of the first write (request or command) carrying `value`,
  // or nothing within `limit`.
  std::optional<uint8_t> write_opcode(const std::vector<uint8_t>& value, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    uint8_t packet[1024];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) continue;
      const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      // type, handle (2), length (2), L2CAP length (2), CID (2), ATT opcode, attribute handle (2), value
      if (n < 12 || packet[0] != ACL_PACKET || packet[7] != 0x04 || packet[8] != 0x00) continue;
      const uint8_t opcode = packet[9];
      if (opcode != 0x12 && opcode != 0x52) continue;
      if (std::vector<uint8_t>(packet + 12, packet + n) == value) return opcode;
    }
    return std::nullopt;
  }

 private:
  static constexpr int AF_BLUETOOTH_ = 31, BTPROTO_HCI_ = 1, SOL_HCI_ = 0, HCI_FILTER_ = 2;
  static constexpr uint8_t ACL_PACKET = 0x02;
  int fd_ = -1;
};

class BleLab : public brisolt::lab::BleStackSuite<BleLab> {
 protected:
  static json call(BridgeProcess& bridge, const json& request, std::chrono::milliseconds limit = 90s) {
    return brisolt::lab::ble_call(bridge, request, limit);
  }
  static json scan(BridgeProcess& bridge, double seconds) { return brisolt::lab::ble_scan(bridge, seconds); }
  static json connect(BridgeProcess& bridge, const std::string& id, double seconds = 30, bool pair = false) {
    return brisolt::lab::ble_connect(bridge, id, seconds, pair);
  }
  // A connect to the peripheral once heard, asked again if the emulated
  // controllers let the link lapse.
  static json connect_heard(BridgeProcess& bridge, double seconds = 30, bool pair = false) {
    return brisolt::lab::connect_when_heard(bridge, stack_.peripheral_address, seconds, pair);
  }
  static bool scan_until_heard(BridgeProcess& bridge) {
    return brisolt::lab::scan_until_heard(bridge, stack_.peripheral_address);
  }
  static std::optional<json> record_of_peripheral(const json& scan_response) {
    return brisolt::lab::record_of(scan_response, stack_.peripheral_address);
  }
};

TEST_F(BleLab, TwoScansInARowBothListThePeripheral) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  for (int round = 0; round < 2; ++round) {
    const auto response = scan(bridge, 3);
    ASSERT_EQ(response["ok"], true) << response;
    const auto record = record_of_peripheral(response);
    ASSERT_TRUE(record) << "scan " << round + 1 << ": " << response;
    EXPECT_EQ((*record)["name"], "BrisoltHR") << *record;
    EXPECT_TRUE((*record)["rssi"].is_null()) << "emulated controllers report no RSSI: " << *record;
    EXPECT_EQ((*record)["serviceUuids"], json::array({HEART_RATE})) << *record;
    EXPECT_EQ((*record)["manufacturerDataKeys"], json::array({"65535"})) << *record;
  }
}

TEST_F(BleLab, ConnectNotifyWriteAndDisconnect) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto connected = connect_heard(bridge);
  ASSERT_EQ(connected["ok"], true) << connected;
  EXPECT_EQ(connected["result"]["connected"], true);

  // The heart-rate service with BlueZ's handles, in handle order.
  const json* heart = nullptr;
  int last_handle = 0;
  for (const auto& service : connected["result"]["services"]) {
    EXPECT_GT(service["handle"].get<int>(), last_handle) << connected;
    last_handle = service["handle"].get<int>();
    if (service["uuid"] == HEART_RATE) heart = &service;
  }
  ASSERT_NE(heart, nullptr) << connected;
  const auto& characteristics = (*heart)["characteristics"];
  ASSERT_EQ(characteristics.size(), 3u) << *heart;
  int handle = (*heart)["handle"].get<int>();
  for (const auto& characteristic : characteristics) {
    EXPECT_GT(characteristic["handle"].get<int>(), handle) << *heart;
    handle = characteristic["handle"].get<int>();
    ASSERT_TRUE(characteristic["maximumWriteSize"].is_number_integer()) << characteristic;
    EXPECT_GE(characteristic["maximumWriteSize"].get<int>(), 20) << "MTU minus 3: " << characteristic;
  }
  EXPECT_EQ(characteristics[0]["uuid"], MEASUREMENT);
  const auto flags = [](const json& list) { return list.get<std::set<std::string>>(); };
  EXPECT_EQ(flags(characteristics[0]["properties"]), std::set<std::string>{"notify"});
  EXPECT_EQ(flags(characteristics[1]["properties"]), std::set<std::string>{"read"});
  EXPECT_EQ(flags(characteristics[2]["properties"]), (std::set<std::string>{"write", "write-without-response"}));

  // Notifications, in order, each exactly once.
  auto started = call(bridge, {{"id", 3}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["result"], json({{"notifying", true}, {"characteristicUuid", MEASUREMENT}}));
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");
  stack_.peripheral->send("notify 20");
  ASSERT_EQ(stack_.peripheral_says(), "sent 20");
  const auto events = read_events(bridge, 20, 20s);
  ASSERT_EQ(events.size(), 20u);
  uint32_t first = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].rfind(R"({"event":"data","channel":"ble","data":")", 0), 0u) << events[i];
    const auto n = decode_notification(events[i]);
    ASSERT_TRUE(n) << events[i];
    if (i == 0) first = n->sequence;
    EXPECT_EQ(n->sequence, first + i);
  }

  // stop_notify ends them.
  EXPECT_EQ(call(bridge, {{"id", 4}, {"action", "stop_notify"}, {"characteristicUuid", MEASUREMENT}})["result"],
            json({{"notifying", false}}));
  ASSERT_EQ(stack_.peripheral_says(), "unsubscribed");
  stack_.peripheral->send("notify 5");
  ASSERT_EQ(stack_.peripheral_says(), "sent 5");
  EXPECT_EQ(bridge.read_line(1500ms), std::nullopt) << "no event after stop_notify";

  // Writes with and without response reach the peripheral, as a write
  // request and a write command on the air.
  // The peripheral's controller: its index depends on which controllers
  // came up, and on controllers an earlier stack in this guest left.
  AirSniffer air(stack_.peripheral_adapter);
  for (const bool response : {true, false}) {
    const auto written = call(bridge, {{"id", 5},
                                       {"action", "write_ble"},
                                       {"characteristicUuid", CONTROL_POINT},
                                       {"data", response ? "AQID" : "BAUG"},
                                       {"response", response}});
    ASSERT_EQ(written["ok"], true) << written;
    EXPECT_EQ(written["result"], json({{"written", 3}}));
    EXPECT_EQ(stack_.peripheral_says(), response ? "write 010203" : "write 040506");
    const auto value = response ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{4, 5, 6};
    EXPECT_EQ(air.write_opcode(value, 5s), response ? std::optional<uint8_t>(0x12) : std::optional<uint8_t>(0x52))
        << "on " << stack_.peripheral_adapter << " (central " << stack_.central() << ")";
  }
  const auto unknown = call(bridge, {{"id", 6},
                                     {"action", "write_ble"},
                                     {"characteristicUuid", "0000ffff-0000-1000-8000-00805f9b34fb"},
                                     {"data", "AQ=="}});
  EXPECT_EQ(unknown["error"]["code"], "DEVICE_NOT_FOUND") << unknown;

  // Disconnect in the middle of a stream: nothing of the link follows.
  ASSERT_EQ(call(bridge, {{"id", 7}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}})["ok"], true);
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");
  stack_.peripheral->send("stream 200 3");
  ASSERT_TRUE(bridge.read_line(10s)) << "the stream has begun";
  const auto disconnected = call(bridge, {{"id", 8}, {"action", "disconnect_ble"}});
  EXPECT_EQ(disconnected, json::parse(R"({"id":8,"ok":true,"result":{"disconnected":true}})"));
  EXPECT_EQ(bridge.read_line(3500ms), std::nullopt) << "an event followed the disconnect";
  stack_.peripheral_says(10s);  // "sent ..." (or "unsubscribed" first)
  while (auto more = stack_.peripheral->read_line(500ms)) {
  }
  const auto after =
      call(bridge, {{"id", 9}, {"action", "write_ble"}, {"characteristicUuid", CONTROL_POINT}, {"data", "AQ=="}});
  EXPECT_EQ(after["error"]["message"], "No BLE device is connected.");
}

// The sequence numbers of a run of the peripheral's notifications, each a
// data event of one whole 12-byte value; empty unless they follow one
// another without a gap.
std::vector<uint32_t> unbroken_sequence(const std::vector<std::string>& lines) {
  std::vector<uint32_t> sequence;
  for (const auto& line : lines) {
    const auto n = decode_notification(line);
    if (!n || line.rfind(R"({"event":"data","channel":"ble","data":")", 0) != 0) return {};
    if (!sequence.empty() && n->sequence != sequence.back() + 1) return {};
    sequence.push_back(n->sequence);
  }
  return sequence;
}

void drain_lines(BridgeProcess& process) {
  while (process.read_line(500ms)) {
  }
}

// Until the peripheral says a stream has ended ("sent N"), then the rest.
void until_stream_ends(BridgeProcess& peripheral) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const auto line = peripheral.read_line(1s);
    if (line && line->rfind("sent ", 0) == 0) break;
  }
  drain_lines(peripheral);
}

// BlueZ hands the bridge the characteristic's notification socket: BlueZ
// shows NotifyAcquired while the bridge subscribes. The values come whole
// and in order; stop_notify in the middle of a stream answers after the
// events of what came before it, none follows, and BlueZ lets the socket
// go; disconnect_ble ends a stream as sharply.
TEST_F(BleLab, NotificationsComeThroughBluezsSocketUntilStopNotifyOrDisconnect) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(connect_heard(bridge)["ok"], true);
  drain_lines(*stack_.peripheral);
  Bluez bluez;
  const auto acquired = [&] {
    return bluez.characteristic_flag(stack_.central(), stack_.peripheral_address, MEASUREMENT, "NotifyAcquired");
  };
  EXPECT_EQ(acquired(), false);
  const json start = {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}};
  const json stop = {{"id", 3}, {"action", "stop_notify"}, {"characteristicUuid", MEASUREMENT}};
  ASSERT_EQ(call(bridge, start)["ok"], true);
  EXPECT_EQ(acquired(), true) << "the bridge holds BlueZ's notification socket";
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");
  {
    // Meanwhile BlueZ refuses StartNotify to another client.
    BridgeProcess other(brisolt::lab::PEERS_DIR + "/ble_notify_holder.py", {}, BridgeProcess::Input::pipe,
                        {stack_.peripheral_address, MEASUREMENT, stack_.central()});
    const auto refused = other.read_line(30s).value_or("(nothing)");
    EXPECT_EQ(refused.rfind("failed ", 0), 0u) << refused;
    EXPECT_NE(refused.find("NotPermitted"), std::string::npos) << refused;
    other.wait(10s);
  }

  stack_.peripheral->send("notify 50");
  ASSERT_EQ(stack_.peripheral_says(), "sent 50");
  EXPECT_EQ(unbroken_sequence(read_events(bridge, 50, 20s)).size(), 50u);

  stack_.peripheral->send("stream 500 3");
  const auto first = bridge.read_line(10s);
  ASSERT_TRUE(first) << "the stream has begun";
  EXPECT_EQ(call(bridge, stop)["result"], json({{"notifying", false}}));
  auto before = bridge.take_events();
  before.insert(before.begin(), *first);
  EXPECT_FALSE(unbroken_sequence(before).empty()) << "the events before stop_notify's answer have a gap";
  EXPECT_EQ(bridge.read_line(1500ms), std::nullopt) << "an event followed stop_notify's answer";
  EXPECT_TRUE(brisolt::lab::wait_until([&] { return acquired() == false; }, 10s)) << "BlueZ kept the socket";
  std::cout << "stop_notify after " << before.size() << " events of a stream at 500/s" << std::endl;
  until_stream_ends(*stack_.peripheral);

  ASSERT_EQ(call(bridge, start)["ok"], true);
  EXPECT_EQ(acquired(), true);
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");
  stack_.peripheral->send("stream 200 3");
  ASSERT_TRUE(bridge.read_line(10s)) << "the stream has begun";
  EXPECT_EQ(call(bridge, {{"id", 4}, {"action", "disconnect_ble"}}),
            json::parse(R"({"id":4,"ok":true,"result":{"disconnected":true}})"));
  EXPECT_EQ(bridge.read_line(3500ms), std::nullopt) << "an event followed the disconnect";
  until_stream_ends(*stack_.peripheral);
}

// While another client has StartNotify on the characteristic, BlueZ
// refuses the bridge the socket, and the bridge subscribes with StartNotify
// as well. BlueZ then sends each value's signal once for every client that
// has StartNotify (the figure printed); with the other client's hold
// released, the same events as through the socket, in order, and none after
// stop_notify.
TEST_F(BleLab, WhileAnotherClientHoldsStartNotifyTheBridgeSubscribesOverTheBus) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(connect_heard(bridge)["ok"], true);
  drain_lines(*stack_.peripheral);
  BridgeProcess holder(brisolt::lab::PEERS_DIR + "/ble_notify_holder.py", {}, BridgeProcess::Input::pipe,
                       {stack_.peripheral_address, MEASUREMENT, stack_.central()});
  const auto held = holder.read_line(30s);
  ASSERT_TRUE(held && held->rfind("holding ", 0) == 0) << held.value_or("(nothing)") << holder.stderr_text();
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");

  Bluez bluez;
  ASSERT_EQ(call(bridge, {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}})["result"],
            json({{"notifying", true}, {"characteristicUuid", MEASUREMENT}}));
  EXPECT_EQ(bluez.characteristic_flag(stack_.central(), stack_.peripheral_address, MEASUREMENT, "NotifyAcquired"),
            false)
      << "BlueZ granted the socket beside another client's StartNotify";
  stack_.peripheral->send("notify 10");
  ASSERT_EQ(stack_.peripheral_says(), "sent 10");
  const auto beside = read_events(bridge, 40, 3s);
  std::cout << "over the bus beside another client's StartNotify, 10 values gave " << beside.size() << " events"
            << std::endl;

  holder.send("release");
  ASSERT_EQ(holder.read_line(30s), std::optional<std::string>("released")) << holder.stderr_text();
  stack_.peripheral->send("notify 50");
  ASSERT_EQ(stack_.peripheral_says(), "sent 50");
  EXPECT_EQ(unbroken_sequence(read_events(bridge, 50, 20s)).size(), 50u);
  EXPECT_EQ(bridge.read_line(1s), std::nullopt) << "more events than values";

  EXPECT_EQ(call(bridge, {{"id", 3}, {"action", "stop_notify"}, {"characteristicUuid", MEASUREMENT}})["result"],
            json({{"notifying", false}}));
  ASSERT_EQ(stack_.peripheral_says(), "unsubscribed");
  stack_.peripheral->send("notify 5");
  ASSERT_EQ(stack_.peripheral_says(), "sent 5");
  EXPECT_EQ(bridge.read_line(1500ms), std::nullopt) << "an event followed stop_notify";

  holder.close_stdin();
  const auto ended = holder.wait(20s);
  EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << holder.stderr_text();
  EXPECT_EQ(call(bridge, {{"id", 4}, {"action", "disconnect_ble"}})["ok"], true);
  drain_lines(*stack_.peripheral);
}

TEST_F(BleLab, AnAddressNeverScannedIsListenedForThenConnected) {
  Bluez().remove_device(stack_.central(), stack_.peripheral_address);
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto connected = connect(bridge, stack_.peripheral_address, 20);
  ASSERT_EQ(connected["ok"], true) << connected;
  EXPECT_EQ(connected["result"]["connected"], true);
  EXPECT_EQ(call(bridge, {{"id", 2}, {"action", "disconnect_ble"}})["ok"], true);
}

TEST_F(BleLab, ADeviceBluezNeverHeardIsNotFoundWithinTheTimeOut) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto begun = Clock::now();
  const auto response = connect(bridge, "00:11:22:33:44:55", 3);
  const auto took = Clock::now() - begun;
  EXPECT_EQ(response["error"]["code"], "DEVICE_NOT_FOUND") << response;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);
}

TEST_F(BleLab, ThePeripheralVanishingMidLinkEndsIt) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(connect_heard(bridge)["ok"], true);
  ASSERT_EQ(call(bridge, {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}})["ok"], true);
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");

  // The device goes away: its application ends, then its controller is
  // switched off. (Powering off while BlueZ still refreshes the
  // advertisement can make this bluetoothd abort, so that waits first.)
  Bluez bluez;
  stack_.peripheral.reset();
  ASSERT_TRUE(
      brisolt::lab::wait_until([&] { return bluez.active_advertisements(stack_.peripheral_adapter) == 0; }, 10s));
  bluez.set_powered(stack_.peripheral_adapter, false);
  // BlueZ removes the link's attributes before it says the link is down:
  // a write in between fails on the missing attribute, with BlueZ's text.
  // The bridge must come to call the link gone.
  json write;
  EXPECT_TRUE(brisolt::lab::wait_until(
      [&] {
        write =
            call(bridge, {{"id", 3}, {"action", "write_ble"}, {"characteristicUuid", CONTROL_POINT}, {"data", "AQ=="}});
        if (write["ok"] != false) return false;
        const auto message = write["error"].value("message", "");
        if (message.find("the device or attribute was not found") == std::string::npos) return true;
        std::cout << "write_ble while BlueZ takes the link down: " << message << std::endl;
        return false;
      },
      30s))
      << write;
  EXPECT_EQ(write["error"]["message"], "No BLE device is connected.") << write;
  EXPECT_EQ(call(bridge, {{"id", 4}, {"action", "stop_notify"}, {"characteristicUuid", MEASUREMENT}})["ok"], true);
  const auto dropped = call(bridge, {{"id", 5}, {"action", "disconnect_ble"}});
  EXPECT_EQ(dropped["result"]["disconnected"], true) << dropped;

  // BlueZ still knows it: a connect is attempted, and its time-out cancels it.
  const auto begun = Clock::now();
  const auto timed_out = connect(bridge, stack_.peripheral_address, 2);
  EXPECT_EQ(timed_out["error"]["code"], "NATIVE_IO_TIMEOUT") << timed_out;
  EXPECT_LT(Clock::now() - begun, 10s);
  EXPECT_EQ(call(bridge, {{"id", 6}, {"action", "disconnect_ble"}})["ok"], true);

  // SIGTERM while BlueZ still works on such a connect: the bridge gives up
  // waiting for BlueZ's answer, releases what it holds (a serial port on a
  // pseudo-terminal here, whose settings come back) and ends by the signal.
  {
    Pty pty;
    BridgeProcess stopped(brisolt::lab::BRIDGE_BINARY);
    ASSERT_EQ(call(stopped, {{"id", 7}, {"action", "connect_serial"}, {"port", pty.path}})["ok"], true);
    ASSERT_FALSE(canonical_mode(pty.slave));
    stopped.send(
        json{{"id", 8}, {"action", "connect_ble"}, {"deviceId", stack_.peripheral_address}, {"timeoutSeconds", 30}}
            .dump());
    std::this_thread::sleep_for(1500ms);  // the Connect call is with BlueZ
    const auto signalled = Clock::now();
    stopped.signal(SIGTERM);
    const auto status = stopped.wait(10s);
    const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    ASSERT_TRUE(status) << "the bridge did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    EXPECT_TRUE(canonical_mode(pty.slave)) << "the serial port was not released: the shutdown waited on BlueZ";
    EXPECT_EQ(stopped.read_rest(1s), "") << "the connect cut short was answered";
    std::cout << "SIGTERM during a connect BlueZ is still working on: ended after " << took_ms << " ms" << std::endl;
  }

  // Back again for the tests after this one.
  bluez.set_powered(stack_.peripheral_adapter, true);
  stack_.start_peripheral();
}

TEST_F(BleLab, BluetoothdKilledMidLinkGivesClearFailuresAndWorksOnceBack) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(connect_heard(bridge)["ok"], true);
  ASSERT_EQ(call(bridge, {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}})["ok"], true);
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");

  stack_.bluetoothd->end(SIGKILL);
  stack_.peripheral.reset();  // its registrations went with bluetoothd

  const auto write =
      call(bridge, {{"id", 3}, {"action", "write_ble"}, {"characteristicUuid", CONTROL_POINT}, {"data", "AQ=="}}, 30s);
  EXPECT_EQ(write["error"]["message"], "No BLE device is connected.") << write;
  const auto failed_scan = scan(bridge, 1);
  EXPECT_EQ(failed_scan["error"]["code"], "BLUETOOTH_UNAVAILABLE") << failed_scan;
  const auto failed_connect = connect(bridge, stack_.peripheral_address, 2);
  EXPECT_EQ(failed_connect["error"]["code"], "BLUETOOTH_UNAVAILABLE") << failed_connect;
  const auto dropped = call(bridge, {{"id", 4}, {"action", "disconnect_ble"}});
  EXPECT_EQ(dropped["result"]["disconnected"], true) << dropped;

  stack_.start_bluetoothd();
  stack_.start_peripheral();
  EXPECT_TRUE(scan_until_heard(bridge)) << "a scan works again once BlueZ is back";
  const auto reconnected = connect_heard(bridge);
  EXPECT_EQ(reconnected["ok"], true) << reconnected;
  EXPECT_EQ(call(bridge, {{"id", 5}, {"action", "disconnect_ble"}})["ok"], true);
}

// Figures, not limits: a steady stream of notifications from the peripheral,
// counted and timed on the bridge's output.
TEST_F(BleLab, BenchmarkNotificationStream) {
  constexpr int RATE = 250;
  constexpr int SECONDS = 10;
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(connect_heard(bridge)["ok"], true);
  ASSERT_EQ(call(bridge, {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}})["ok"], true);
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");

  stack_.peripheral->send("stream " + std::to_string(RATE) + " " + std::to_string(SECONDS));
  std::set<uint32_t> seen;
  size_t duplicates = 0, out_of_order = 0, events = 0;
  std::optional<uint32_t> first, last;
  std::vector<double> latency_ms;
  const auto begun = Clock::now();
  // Until the stream has been quiet for 5 s: a slow stack delivers late,
  // which the latency shows; only what never comes counts as lost.
  const auto deadline = begun + std::chrono::seconds(SECONDS + 50);
  Clock::time_point last_event = begun;
  while (Clock::now() < deadline) {
    const auto line = bridge.read_line(5s);
    if (!line) break;  // the stream is over
    const auto n = decode_notification(*line);
    ASSERT_TRUE(n) << *line;
    const uint64_t now = monotonic_ns();
    ++events;
    last_event = Clock::now();
    if (!first) first = n->sequence;
    if (last && n->sequence <= *last) ++out_of_order;
    last = n->sequence;
    if (!seen.insert(n->sequence).second) ++duplicates;
    latency_ms.push_back(static_cast<double>(now - n->sent_ns) / 1e6);
  }
  const auto said = stack_.peripheral_says(5s);
  EXPECT_EQ(call(bridge, {{"id", 3}, {"action", "disconnect_ble"}})["ok"], true);

  ASSERT_TRUE(first.has_value()) << "no notification arrived";
  const size_t expected = static_cast<size_t>(RATE) * SECONDS;
  const size_t lost = expected > seen.size() ? expected - seen.size() : 0;
  std::sort(latency_ms.begin(), latency_ms.end());
  const auto percentile = [&](double p) { return latency_ms[static_cast<size_t>(p * (latency_ms.size() - 1))]; };
  const double span_s = std::chrono::duration<double>(last_event - begun).count();
  std::cout << "BLE notification stream: " << RATE << "/s for " << SECONDS << " s from the peripheral (" << said
            << "): " << events << " events in " << span_s << " s (" << (span_s > 0 ? events / span_s : 0)
            << "/s), lost " << lost << ", duplicated " << duplicates << ", out of order " << out_of_order
            << "; latency send->event ms: p50 " << percentile(0.5) << ", p99 " << percentile(0.99) << ", max "
            << latency_ms.back() << std::endl;
  RecordProperty("events", static_cast<int>(events));
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("duplicated", static_cast<int>(duplicates));
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(out_of_order, 0u);
}

// What one client made of one stream of the peripheral's notifications.
struct StreamFigures {
  size_t expected = 0, events = 0, unique = 0, lost = 0, duplicates = 0, out_of_order = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // the peripheral's send to the event
  double sent_span_s = 0;                     // first to last send of what arrived
  bool clean() const { return events > 0 && lost == 0 && duplicates == 0 && out_of_order == 0; }
  double sent_rate() const { return sent_span_s > 0 ? static_cast<double>(unique - 1) / sent_span_s : 0; }
};

std::ostream& operator<<(std::ostream& out, const StreamFigures& f) {
  return out << f.events << " events, lost " << f.lost << ", duplicated " << f.duplicates << ", out of order "
             << f.out_of_order << ", latency ms p50 " << f.p50_ms << " p99 " << f.p99_ms << " max " << f.max_ms
             << ", sent at " << static_cast<int>(f.sent_rate()) << "/s";
}

// The bridge's data events until the stream has been quiet for `quiet`.
StreamFigures bridge_stream_figures(BridgeProcess& bridge, size_t expected, std::chrono::milliseconds quiet,
                                    std::chrono::seconds limit) {
  StreamFigures f;
  f.expected = expected;
  std::set<uint32_t> seen;
  std::optional<uint32_t> last;
  uint64_t first_sent = UINT64_MAX, last_sent = 0;
  std::vector<double> latency_ms;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto line = bridge.read_line(quiet);
    if (!line) break;
    const auto n = decode_notification(*line);
    if (!n) continue;
    const uint64_t now = monotonic_ns();
    ++f.events;
    if (last && n->sequence <= *last) ++f.out_of_order;
    last = n->sequence;
    if (!seen.insert(n->sequence).second) ++f.duplicates;
    first_sent = std::min(first_sent, n->sent_ns);
    last_sent = std::max(last_sent, n->sent_ns);
    latency_ms.push_back(static_cast<double>(now - n->sent_ns) / 1e6);
  }
  f.unique = seen.size();
  f.lost = expected > f.unique ? expected - f.unique : 0;
  if (!latency_ms.empty()) {
    std::sort(latency_ms.begin(), latency_ms.end());
    f.p50_ms = latency_ms[(latency_ms.size() - 1) / 2];
    f.p99_ms = latency_ms[static_cast<size_t>(0.99 * static_cast<double>(latency_ms.size() - 1))];
    f.max_ms = latency_ms.back();
    f.sent_span_s = static_cast<double>(last_sent - first_sent) / 1e9;
  }
  return f;
}

// The same figures from the bleak client's summary line.
StreamFigures bleak_stream_figures(const json& summary, size_t expected) {
  StreamFigures f;
  f.expected = expected;
  f.events = summary.value("events", 0u);
  f.unique = summary.value("unique", 0u);
  f.lost = expected > f.unique ? expected - f.unique : 0;
  f.duplicates = summary.value("duplicates", 0u);
  f.out_of_order = summary.value("outOfOrder", 0u);
  const auto number = [&](const char* key) { return summary[key].is_number() ? summary[key].get<double>() : 0.0; };
  f.p50_ms = number("p50");
  f.p99_ms = number("p99");
  f.max_ms = number("max");
  f.sent_span_s = number("sentSpan");
  return f;
}

// Figures, not limits: the same ladder of notification rates from the
// peripheral, first to the bridge (its "data" events on standard output),
// then to a bleak client (callbacks counted), each connected alone. For each:
// the highest rate at which nothing was lost, duplicated or reordered, and
// the latency from the peripheral's send to the event or callback.
TEST_F(BleLab, BenchmarkNotificationRatesSideBySideWithBleak) {
  const std::vector<int> rates = {125, 250, 500, 1000};
  constexpr int SECONDS = 10;
  constexpr auto QUIET = 3s;
  const std::string bleak_script = brisolt::lab::PEERS_DIR + "/ble_bleak_client.py";
  const auto stream = [&](int rate) {
    stack_.peripheral->send("stream " + std::to_string(rate) + " " + std::to_string(SECONDS));
  };
  std::map<int, StreamFigures> bridge_figures, bleak_figures;
  while (stack_.peripheral->read_line(1s)) {
    // what an earlier test left unread ("unsubscribed")
  }

  {
    BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
    const auto connected = connect_heard(bridge);
    ASSERT_EQ(connected["ok"], true) << connected;
    ASSERT_EQ(call(bridge, {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}})["ok"], true);
    ASSERT_EQ(stack_.peripheral_says(), "subscribed");
    for (const int rate : rates) {
      stream(rate);
      bridge_figures[rate] = bridge_stream_figures(bridge, static_cast<size_t>(rate) * SECONDS, QUIET,
                                                   std::chrono::seconds(SECONDS + 120));
      const auto said = stack_.peripheral_says(60s);
      std::cout << "bridge " << rate << "/s (" << said << "): " << bridge_figures[rate] << std::endl;
    }
    EXPECT_EQ(call(bridge, {{"id", 3}, {"action", "disconnect_ble"}})["ok"], true);
    while (stack_.peripheral->read_line(1s)) {
    }
  }

  {
    BridgeProcess bleak(bleak_script,
                        {"BRISOLT_BLEAK_ADAPTER=" + stack_.central(),
                         "BRISOLT_BLEAK_ADDRESS=" + stack_.peripheral_address, "BRISOLT_BLEAK_UUID=" + MEASUREMENT});
    const auto hello = bleak.read_line(120s);
    ASSERT_EQ(hello, std::optional<std::string>("connected")) << bleak.stderr_text();
    ASSERT_EQ(stack_.peripheral_says(), "subscribed");
    for (const int rate : rates) {
      stream(rate);
      const auto said = stack_.peripheral_says(std::chrono::seconds(SECONDS + 60));
      bleak.send("collect " + std::to_string(std::chrono::milliseconds(QUIET).count()));
      const auto summary = bleak.read_line(std::chrono::seconds(SECONDS + 120));
      ASSERT_TRUE(summary) << bleak.stderr_text();
      bleak_figures[rate] = bleak_stream_figures(json::parse(*summary), static_cast<size_t>(rate) * SECONDS);
      std::cout << "bleak  " << rate << "/s (" << said << "): " << bleak_figures[rate] << std::endl;
    }
    bleak.send("quit");
    bleak.wait(30s);
    while (stack_.peripheral->read_line(1s)) {
    }
  }

  const auto highest_clean = [&](const std::map<int, StreamFigures>& figures) {
    int best = 0;
    for (const int rate : rates) {
      if (!figures.at(rate).clean()) break;
      best = rate;
    }
    return best;
  };
  const int bridge_best = highest_clean(bridge_figures);
  const int bleak_best = highest_clean(bleak_figures);
  std::cout << "highest rate with nothing lost, duplicated or reordered over " << SECONDS << " s: bridge "
            << bridge_best << "/s, bleak " << bleak_best << "/s, ratio bridge/bleak "
            << (bleak_best > 0 ? static_cast<double>(bridge_best) / bleak_best : 0.0) << std::endl;
  // The peripheral sends no faster than the stack below it takes the
  // values: what it reached is the ceiling of both clients' figures.
  const auto sent_rate = [](const std::map<int, StreamFigures>& figures, int rate) {
    return rate > 0 ? figures.at(rate).sent_rate() : 0.0;
  };
  const double bridge_sent = sent_rate(bridge_figures, bridge_best), bleak_sent = sent_rate(bleak_figures, bleak_best);
  std::cout << "the same as sent by the peripheral: bridge " << bridge_sent << "/s, bleak " << bleak_sent
            << "/s, ratio bridge/bleak " << (bleak_sent > 0 ? bridge_sent / bleak_sent : 0.0) << std::endl;
  for (const int rate : rates) {
    const auto& b = bridge_figures.at(rate);
    const auto& p = bleak_figures.at(rate);
    std::cout << "latency at " << rate << "/s, ms p50/p99: bridge " << b.p50_ms << "/" << b.p99_ms << ", bleak "
              << p.p50_ms << "/" << p.p99_ms << ", ratio bridge/bleak p50 "
              << (p.p50_ms > 0 ? b.p50_ms / p.p50_ms : 0.0) << " p99 " << (p.p99_ms > 0 ? b.p99_ms / p.p99_ms : 0.0)
              << std::endl;
  }
  RecordProperty("bridge_highest_clean_rate", bridge_best);
  RecordProperty("bleak_highest_clean_rate", bleak_best);
  EXPECT_GT(bridge_figures.at(rates.front()).events, 0u);
  EXPECT_GT(bleak_figures.at(rates.front()).events, 0u);
}

// Last: a bond changes how the emulated pair of controllers meets.
TEST_F(BleLab, PairsWhileConnecting) {
  Bluez bluez;
  bluez.remove_device(stack_.central(), stack_.peripheral_address);
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto connected = connect_heard(bridge, 30, true);
  ASSERT_EQ(connected["ok"], true) << connected;
  EXPECT_EQ(bluez.device_flag(stack_.central(), stack_.peripheral_address, "Paired"), true);
  // Already paired: connecting with "pair" again skips the pairing.
  const auto again = connect(bridge, stack_.peripheral_address, 30, true);
  EXPECT_EQ(again["ok"], true) << again;
  EXPECT_EQ(call(bridge, {{"id", 2}, {"action", "disconnect_ble"}})["ok"], true);
  // Forget the bond on both sides.
  bluez.remove_device(stack_.central(), stack_.peripheral_address);
  bluez.remove_device(stack_.peripheral_adapter, bluez.adapter_address(stack_.central()));
}

// Last of all: it takes the system bus, and the stack with it, down.
TEST_F(BleLab, TheSystemBusGoingAwayIsAFailureNotACrash) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(connect_heard(bridge)["ok"], true);
  ::kill(stack_.bus_pid, SIGTERM);
  stack_.bus_pid = -1;
  ready_ = false;

  json write;
  EXPECT_TRUE(brisolt::lab::wait_until(
      [&] {
        write = call(
            bridge, {{"id", 2}, {"action", "write_ble"}, {"characteristicUuid", CONTROL_POINT}, {"data", "AQ=="}}, 30s);
        return write["error"]["message"] == "No BLE device is connected.";
      },
      20s))
      << write;
  const auto failed_scan = scan(bridge, 1);
  EXPECT_EQ(failed_scan["error"]["code"], "BLUETOOTH_UNAVAILABLE") << failed_scan;
  EXPECT_EQ(call(bridge, {{"id", 3}, {"action", "disconnect_ble"}})["ok"], true);
  EXPECT_EQ(call(bridge, {{"id", 4}, {"action", "status"}})["ok"], true) << "the bridge is still there";
  bridge.close_stdin();
  const auto status = bridge.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
