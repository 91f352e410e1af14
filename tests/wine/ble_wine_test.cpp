// Bluetooth LE in the Windows build, end to end: brisolt_native_io.exe under
// Wine, whose Windows Runtime classes for Bluetooth LE are the project's
// fake runtime (tests/windows/fake_winrt), registered in a Wine prefix of
// these tests' own and scripted per test with peripherals. The answers have
// the shapes, texts and codes of the Linux build.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "ble/ble_channel.hpp"
#include "ble/bluez/platform.hpp"
#include "bridge_process.hpp"
#include "fake_bluez.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "host_link/protocol/request_line.hpp"
#include "recording_sink.hpp"
#include "wine_bridge.hpp"

namespace brisolt::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sends request lines to the Windows bridge under Wine and compares its answers and events, byte
// for byte where the whole text is known. WineBle prepares the shared Wine prefix and a directory
// for each test; start() then writes a JSON script of adapter, advertisements and devices there
// and launches the bridge with it. What an answer cannot show, such as a closed device, is looked
// up in the fake runtime's log. LinuxTwin builds peripherals inside the test process from the same
// script, and two tests set both layers side by side. The runtime must be registered before the
// first start().
constexpr const char* REGISTER = BRISOLT_SOURCE_DIR "/tests/windows/fake_winrt/register";

std::string fake_runtime() {
  return (windows_build_dir() / "tests" / "windows" / "fake_winrt" / "brisolt_fake_winrt.dll").string();
}
// Used twice, by the registration and by each bridge that start() launches. Both must name the
// same prefix, or the bridge would run where the fake classes are not registered.
std::string ble_prefix() { return (windows_build_dir() / "wine-prefix-ble").string(); }

// These are 16-bit UUIDs written out over the Bluetooth base UUID, so a request may also name
// WRITE by its short form FFF2, as the comparison with the Linux layer does.
const std::string SERVICE = "0000fff0-0000-1000-8000-00805f9b34fb";
const std::string NOTIFY = "0000fff1-0000-1000-8000-00805f9b34fb";
const std::string WRITE = "0000fff2-0000-1000-8000-00805f9b34fb";
const std::string REFUSING = "0000fff3-0000-1000-8000-00805f9b34fb";
const std::string BATTERY = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";
const std::string DONGLE = "AA:BB:CC:DD:EE:02";
// This address only advertises: no script lists it under devices, so it can be scanned but has no
// services.
const std::string NAMELESS = "AA:BB:CC:DD:EE:01";

// GattCharacteristicProperties bits.
constexpr int READ = 2, WRITE_WITHOUT_RESPONSE = 4, WRITE_WITH_RESPONSE = 8, NOTIFY_BIT = 16;

// A dongle with two services out of handle order: a notifying and two
// writable characteristics, one of which refuses every write.
json dongle(json notify = nullptr) {
  // Both lists are deliberately unsorted: the service at handle 16 stands before the one at 1, and
  // the characteristic at 21 before the one at 18. An answer in the order of SERVICE_MAP therefore
  // proves that the bridge sorted them. A change here must be carried over to SERVICE_MAP.
  json device = {
      {"address", DONGLE},
      {"name", "OBD Dongle"},
      {"connect", "ok"},
      {"max_pdu", 247},
      {"pairing", "accept"},
      {"services",
       {{{"uuid", SERVICE},
         {"handle", 16},
         {"characteristics",
          {{{"uuid", WRITE},
            {"handle", 21},
            {"properties", WRITE_WITH_RESPONSE | WRITE_WITHOUT_RESPONSE},
            {"write_status", "success"}},
           {{"uuid", NOTIFY}, {"handle", 18}, {"properties", READ | NOTIFY_BIT}, {"write_status", "success"}},
           {{"uuid", REFUSING},
            {"handle", 24},
            {"properties", WRITE_WITH_RESPONSE},
            {"write_status", "protocol_error"}}}}},
        {{"uuid", BATTERY},
         {"handle", 1},
         {"characteristics", {{{"uuid", LEVEL}, {"handle", 3}, {"properties", READ | NOTIFY_BIT}}}}}}}};
  // Without an argument the key is left out altogether, and the script asks for no notifications.
  if (!notify.is_null()) device["notify"] = std::move(notify);
  return device;
}

json two_advertisers() {
  // The nameless device is heard first and gives neither name nor strength, so a scan must move it
  // to the end and fill in both fields. The dongle's second advertisement has no name and no
  // services: what the first one told must survive it, while the strength goes from -60 to -48 and
  // the repeated id 76 is listed once.
  return json::array({
      {{"address", NAMELESS}, {"delay_ms", 20}},
      {{"address", DONGLE},
       {"delay_ms", 20},
       {"local_name", "OBD Dongle"},
       {"rssi", -60},
       {"service_uuids", {SERVICE, BATTERY}},
       {"manufacturer_ids", {76, 301}}},
      // Heard again, stronger: the latest strength counts.
      {{"address", DONGLE}, {"delay_ms", 20}, {"rssi", -48}, {"manufacturer_ids", {76}}},
  });
}

// The Linux build's BLE channel over the fake BlueZ of its unit tests, with
// the peripherals of a fake-runtime script: what the Linux build answers
// the same requests with.
class LinuxTwin {
 public:
  // Works in two passes: first the scripted devices, each with its own advertisements merged in,
  // then the addresses that only advertise. The channel comes last, over a fake BlueZ that already
  // holds every peripheral.
  explicit LinuxTwin(const json& script) {
    bluez_->add_adapter("hci1", true);
    for (const auto& scripted : script.value("devices", json::array())) {
      ble::bluez::testing::FakeDevice device;
      device.adapter = "hci1";
      device.address = scripted["address"];
      // The advertisements are merged in script order, so a later name or strength replaces an
      // earlier one: -60, then -48, leaves -48. One without a field leaves the value as it was.
      for (const auto& ad : script.value("advertisements", json::array())) {
        if (ad["address"] != scripted["address"]) continue;
        if (ad.contains("local_name")) device.name = ad["local_name"].get<std::string>();
        if (ad.contains("rssi")) device.rssi = ad["rssi"].get<int16_t>();
        for (const auto& uuid : ad.value("service_uuids", json::array())) {
          // UUIDs and manufacturer ids are gathered without duplicates and in the order first
          // heard. The order matters because the scan answers are compared as text: 76, 301 and
          // again 76 give 76, 301.
          if (std::find(device.uuids.begin(), device.uuids.end(), uuid) == device.uuids.end())
            device.uuids.push_back(uuid);
        }
        for (const auto& id : ad.value("manufacturer_ids", json::array())) {
          if (std::find(device.manufacturer_ids.begin(), device.manufacturer_ids.end(), id.get<uint16_t>()) ==
              device.manufacturer_ids.end())
            device.manufacturer_ids.push_back(id.get<uint16_t>());
        }
      }
      // In range, so that a connect by address finds it as the fake runtime does.
      device.in_range = true;
      // The index of a flag is its bit number in the properties. WRITE has 8 | 4 = 12, bits 2 and
      // 3, which gives "write-without-response" and then "write"; 2 | 16 = 18, bits 1 and 4, gives
      // "read" and "notify".
      static constexpr const char* FLAGS[] = {"broadcast", "read",   "write-without-response",
                                              "write",     "notify", "indicate"};
      for (const auto& service : scripted.value("services", json::array())) {
        ble::bluez::testing::FakeService fake{service["uuid"], service["handle"], {}};
        for (const auto& characteristic : service["characteristics"]) {
          ble::bluez::testing::FakeCharacteristic c;
          c.uuid = characteristic["uuid"];
          c.handle = characteristic["handle"];
          for (int bit = 0; bit < 6; ++bit) {
            if (characteristic.value("properties", 0) & (1 << bit)) c.flags.push_back(FLAGS[bit]);
          }
          // A script without max_pdu gets 23, the default ATT MTU of Bluetooth LE; the dongle sets
          // 247.
          c.mtu = scripted.value("max_pdu", 23);
          fake.characteristics.push_back(std::move(c));
        }
        device.services.push_back(std::move(fake));
      }
      bluez_->add_device(std::move(device));
    }
    // The second pass adds advertisers that have no entry under devices, such as NAMELESS. They
    // get no services, and only their first advertisement is used.
    for (const auto& ad : script.value("advertisements", json::array())) {
      bool scripted = false;
      for (const auto& device : script.value("devices", json::array())) scripted |= device["address"] == ad["address"];
      // added_ keeps an address that advertises several times from becoming several devices, and
      // the scan above it keeps out those the first pass has already added.
      if (scripted || added_.count(ad["address"])) continue;
      added_.insert(ad["address"].get<std::string>());
      ble::bluez::testing::FakeDevice device;
      device.adapter = "hci1";
      device.address = ad["address"];
      if (ad.contains("local_name")) device.name = ad["local_name"].get<std::string>();
      if (ad.contains("rssi")) device.rssi = ad["rssi"].get<int16_t>();
      bluez_->add_device(std::move(device));
    }
    // Each bus the factory makes shares the one bluez_, so what notify() sends there reaches the
    // channel. The lambda holds this, so the twin must stay at the address where it was built.
    channel_ = std::make_unique<ble::BleChannel>(std::nullopt, sink_, ble::bluez::make_bluez_platform([this] {
                                                   return std::make_unique<ble::bluez::testing::FakeBus>(bluez_);
                                                 }));
    // From here on answer() finds the channel's actions in the table.
    channel_->register_actions(table_);
  }

  // Runs the request in the test process, without Wine or a pipe. One closing line feed is
  // dropped, so that the text can be compared with a line read from the bridge.
  std::string answer(const std::string& line) {
    std::string answer = host_link::answer_line(line, table_);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // The device sends `value` from `uuid`, at the pace the bridge reads them
  // (waiting up to a second for room in the notification socket).
  bool notify(const std::string& address, const std::string& uuid, std::vector<uint8_t> value) {
    return bluez_->notify(address, uuid, std::move(value), 1s);
  }
  // The event lines so far, without their line feeds, once `count` are there (or after 10 s).
  std::vector<std::string> events(size_t count) {
    // The deadline turns missing events into a failed comparison instead of a test that hangs. On
    // a timeout the result is shorter than count; it may also be longer, as nothing is cut off.
    const auto deadline = Clock::now() + 10s;
    std::vector<std::string> lines = sink_.lines();
    while (lines.size() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      lines = sink_.lines();
    }
    for (auto& line : lines) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    return lines;
  }

 private:
  // Members are destroyed from the last to the first: the table goes before the channel whose
  // actions it holds, and the channel before the sink it writes to and the fake BlueZ. Keep this
  // order.
  std::shared_ptr<ble::bluez::testing::FakeBluez> bluez_ = std::make_shared<ble::bluez::testing::FakeBluez>();
  std::set<std::string> added_;
  RecordingSink sink_;
  std::unique_ptr<ble::BleChannel> channel_;
  host_link::ActionTable table_;
};

// The fake runtime registered once in the prefix of these tests.
void register_fake_runtime() {
  // A static initializer runs once per process, so the script is run for the first test only and
  // its result is remembered, failure included.
  static const bool registered = [] {
    if (!std::filesystem::exists(fake_runtime())) {
      ADD_FAILURE() << fake_runtime() << " is missing: build the windows preset first.";
      return false;
    }
    // The quotes keep paths with spaces whole in the shell. The script's output is discarded, so
    // on a failure the command shown by the check below is what there is to run by hand.
    const std::string command =
        std::string("'") + REGISTER + "' '" + ble_prefix() + "' '" + fake_runtime() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
  }();
  // The failures reported inside the initializer belong to the first test alone; this check makes
  // each later test fail as well when the registration did not work.
  ASSERT_TRUE(registered);
}

// Every test has its own directory, script, log and bridge, while the Wine prefix is shared by all
// of them. SetUp() starts nothing: the test calls start() once its script is complete.
class WineBle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function ends only that function, so the wrapper is needed
    // to stop SetUp() here too.
    ASSERT_NO_FATAL_FAILURE(register_fake_runtime());
    // mkdtemp writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brisolt-wine-ble-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The bridge goes first, because its script and its log lie in the directory removed below,
    // and the log is still to be read.
    bridge_.reset();
    if (HasFailure()) {
      std::printf("the fake runtime's log:\n");
      for (const auto& line : log()) std::printf("  %s\n", line.c_str());
    }
    // With an error code remove_all reports a failure there instead of throwing, and a directory
    // left behind does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the bridge against `script`.
  BridgeProcess& start(const json& script) {
    const std::string script_path = dir_ + "/script.json";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the bridge is launched.
    std::ofstream(script_path) << script.dump(2);
    log_path_ = dir_ + "/runtime.log";
    // A second call in one test replaces the bridge, and a reference returned by the first call
    // must not be used afterwards. The script is overwritten, and the log path stays the same.
    bridge_ = std::make_unique<WineBridge>(std::vector<std::string>{"BRISOLT_WINEPREFIX=" + ble_prefix(),
                                                                    "BRISOLT_FAKE_WINRT_SCRIPT=" + script_path,
                                                                    "BRISOLT_FAKE_WINRT_LOG=" + log_path_});
    return bridge_->process();
  }

  // The fake runtime's log so far.
  std::vector<std::string> log() const {
    // The file is read anew on every call, so a test can poll it while the bridge runs. Before
    // there is a log the stream does not open and the result is empty.
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool logged(const std::string& line) const {
    // The whole line must match; a test that looks for a prefix goes through log() itself.
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::string dir_;
  std::string log_path_;
  std::unique_ptr<WineBridge> bridge_;
};

std::string failure(int id, const std::string& code, const std::string& message) {
  // ordered_json keeps the keys as written here: id, ok, error. Plain json would sort them, with
  // error first, and the comparison with the bridge's text would fail.
  return nlohmann::ordered_json{{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

// The value of the fake's notification `n`: its number (4 bytes, little
// endian), then 0xAB up to `size` bytes.
std::string notification(uint32_t n, size_t size) {
  // The size must be at least 4, since the number always fills the first four bytes. For n = 300,
  // which is 0x012C, they are 2C 01 00 00.
  std::vector<uint8_t> bytes(size, 0xAB);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  std::string line;
  host_link::encode_data_event(line, "ble", bytes);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Services and characteristics stand in ascending handle order, 1 before 16 and 18, 21, 24, and
// the property names in the order of their bits. The maximum write size is the PDU of 247 less the
// 3 bytes of an ATT write header: 244.
const std::string SERVICE_MAP =
    R"([{"uuid":"0000180f-0000-1000-8000-00805f9b34fb","handle":1,"characteristics":[)"
    R"({"uuid":"00002a19-0000-1000-8000-00805f9b34fb","handle":3,"properties":["read","notify"],"maximumWriteSize":244}]},)"
    R"({"uuid":"0000fff0-0000-1000-8000-00805f9b34fb","handle":16,"characteristics":[)"
    R"({"uuid":"0000fff1-0000-1000-8000-00805f9b34fb","handle":18,"properties":["read","notify"],"maximumWriteSize":244},)"
    R"({"uuid":"0000fff2-0000-1000-8000-00805f9b34fb","handle":21,"properties":["write-without-response","write"],"maximumWriteSize":244},)"
    R"({"uuid":"0000fff3-0000-1000-8000-00805f9b34fb","handle":24,"properties":["write"],"maximumWriteSize":244}]}])";

// Assembled as text because the answers are compared byte by byte, key order included.
std::string connected(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"connected":true,"services":)" + SERVICE_MAP + "}}";
}

// The nameless device is heard first but comes last, since it has no strength to rank by; its name
// is replaced by a fixed text and its strength is null.
TEST_F(WineBle, ScanReportsEachDeviceOnceStrongestFirstWithTheLinuxShapes) {
  auto& bridge = start({{"advertisements", two_advertisers()}, {"devices", {dongle()}}});
  EXPECT_EQ(bridge.request(R"({"id":1,"action":"scan_ble","timeoutSeconds":1})", 60s),
            R"({"id":1,"ok":true,"result":{"devices":[)"
            R"({"id":"AA:BB:CC:DD:EE:02","name":"OBD Dongle","rssi":-48,)"
            R"("serviceUuids":["0000fff0-0000-1000-8000-00805f9b34fb","0000180f-0000-1000-8000-00805f9b34fb"],)"
            R"("manufacturerDataKeys":["76","301"]},)"
            R"({"id":"AA:BB:CC:DD:EE:01","name":"Unnamed BLE device","rssi":null,"serviceUuids":[],)"
            R"("manufacturerDataKeys":[]}]}})");
  EXPECT_TRUE(logged("watcher start active"));
  // The answer alone would not tell whether the watcher was still running after the scan.
  EXPECT_TRUE(logged("watcher stop"));
  const auto status = json::parse(bridge.request(R"({"id":2,"action":"status"})", 30s).value_or("{}"));
  EXPECT_EQ(status["result"]["ble"].dump(), R"({"available":true,"error":null})");
}

TEST_F(WineBle, ConnectByTheScannedIdGivesTheServicesInHandleOrder) {
  auto& bridge = start({{"advertisements", two_advertisers()}, {"devices", {dongle()}}});
  ASSERT_TRUE(bridge.request(R"({"id":1,"action":"scan_ble","timeoutSeconds":1})", 60s));
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(2));
  // The id in the scan answer is the device's address, and the connect opens the device from that
  // address.
  EXPECT_TRUE(logged("device AA:BB:CC:DD:EE:02 from_address"));
  // Uncached means that the services are asked of the device itself, not taken from what Windows
  // remembers of it.
  EXPECT_TRUE(logged("services uncached AA:BB:CC:DD:EE:02"));
  EXPECT_TRUE(logged("session maintain 1"));
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"disconnect_ble"})", 30s),
            R"({"id":3,"ok":true,"result":{"disconnected":true}})");
  // Windows keeps a link for as long as a device object holds it, so a disconnect has to close the
  // object and not merely forget it.
  EXPECT_TRUE(logged("close device AA:BB:CC:DD:EE:02"));
}

TEST_F(WineBle, ConnectFailuresLeaveNothingConnected) {
  // Copies of the dongle that differ in address and connect outcome, so that one script serves all
  // four failures and the final success.
  json never = dongle();
  never["address"] = "AA:BB:CC:DD:EE:03";
  never["connect"] = "never";
  json unreachable = dongle();
  unreachable["address"] = "AA:BB:CC:DD:EE:04";
  unreachable["connect"] = "unreachable";
  auto& bridge = start({{"devices", {dongle(), never, unreachable}}});
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:99"})",
       failure(1, "DEVICE_NOT_FOUND", "BLE device AA:BB:CC:DD:EE:99 was not found.")},
      {R"({"id":2,"action":"connect_ble","deviceId":"not an address"})",
       failure(2, "DEVICE_NOT_FOUND", "BLE device not an address was not found.")},
      {R"({"id":3,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:03","timeoutSeconds":2})",
       failure(3, "NATIVE_IO_TIMEOUT", "BLE connect to AA:BB:CC:DD:EE:03 failed: timeout after 2 seconds.")},
      {R"({"id":4,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:04"})",
       failure(4, "NATIVE_IO_ERROR", "BLE connect to AA:BB:CC:DD:EE:04 failed: the device is unreachable.")},
  };
  // After each failure a write is tried as a probe: it must find no device, whatever stage the
  // connect had reached.
  for (const auto& c : cases) {
    EXPECT_EQ(bridge.request(c.request, 60s), c.answer);
    EXPECT_EQ(
        bridge.request(R"({"id":9,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"AQ=="})", 30s),
        failure(9, "NATIVE_IO_ERROR", "No BLE device is connected."));
  }
  // Only these two addresses were found and opened, so only they have something to release when
  // the connect fails.
  EXPECT_TRUE(logged("close device AA:BB:CC:DD:EE:03"));
  EXPECT_TRUE(logged("close device AA:BB:CC:DD:EE:04"));
  // The fake's link is still free for a connect that works.
  EXPECT_EQ(bridge.request(R"({"id":5,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(5));
}

TEST_F(WineBle, NotificationsAt1000PerSecondArriveInOrderAndNoneAfterStop) {
  constexpr uint32_t COUNT = 1000;
  // 100000 notifications at one per 1000 microseconds would last 100 seconds, so the stream is
  // still running when the stop is sent after the first 1000.
  auto& bridge = start(
      {{"devices", {dongle({{"characteristic", NOTIFY}, {"count", 100000}, {"interval_us", 1000}, {"size", 20}})}}});
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(1));
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"start_notify","characteristicUuid":")" + NOTIFY + "\"}", 30s),
            R"({"id":2,"ok":true,"result":{"notifying":true,"characteristicUuid":")" + NOTIFY + "\"}}");
  EXPECT_TRUE(logged("cccd " + NOTIFY + " notify"));
  // Events can arrive ahead of the answer to start_notify. They are taken first, because they are
  // the beginning of the sequence checked below.
  std::vector<std::string> events = bridge.take_events();
  const auto start = Clock::now();
  while (events.size() < COUNT) {
    const auto line = bridge.read_line(10s);
    ASSERT_TRUE(line) << "after " << events.size() << " notifications";
    events.push_back(*line);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The time is printed and not checked, so a slow machine does not fail the test.
  std::printf("[ figures  ] %u notifications at 1000/s through the fake runtime in %.2f s\n", COUNT, seconds);
  // A single lost notification would shift all that follow, so the loop ends at the first
  // mismatch.
  for (uint32_t n = 0; n < COUNT; ++n) ASSERT_EQ(events[n], notification(n, 20)) << "notification " << n;

  const auto stopped = bridge.request(R"({"id":3,"action":"stop_notify","characteristicUuid":")" + NOTIFY + "\"}", 30s);
  EXPECT_EQ(stopped, R"({"id":3,"ok":true,"result":{"notifying":false}})");
  // The events that came before the answer continue the sequence; none follows it.
  uint32_t next = COUNT;
  for (const auto& line : bridge.take_events()) EXPECT_EQ(line, notification(next++, 20));
  // At 1000 per second this half second would bring some 500 events if the stop had not taken
  // effect.
  EXPECT_EQ(bridge.read_line(500ms), std::nullopt);
  EXPECT_TRUE(logged("cccd " + NOTIFY + " none"));
}

TEST_F(WineBle, NoNotificationFollowsTheDisconnect) {
  // With no pause between notifications, the disconnect is asked for while many are still on their
  // way.
  auto& bridge =
      start({{"devices", {dongle({{"characteristic", NOTIFY}, {"count", 100000}, {"interval_us", 0}, {"size", 8}})}}});
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(1));
  ASSERT_TRUE(bridge.request(R"({"id":2,"action":"start_notify","characteristicUuid":")" + NOTIFY + "\"}", 30s));
  EXPECT_EQ(bridge.read_line(10s), notification(0, 8));
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"disconnect_ble"})", 30s),
            R"({"id":3,"ok":true,"result":{"disconnected":true}})");
  // How many arrive before the answer is not known, so only their order is checked: number 0 was
  // read above, and each further line must carry the next number.
  uint32_t next = 1;
  for (const auto& line : bridge.take_events()) {
    // In order up to the answer, nothing lost.
    EXPECT_EQ(line, notification(next++, 8));
  }
  EXPECT_EQ(bridge.read_line(500ms), std::nullopt);
}

TEST_F(WineBle, WritesWithAndWithoutResponseAndAWriteTheDeviceRefuses) {
  auto& bridge = start({{"devices", {dongle()}}});
  // The address is given in lower case here, and only the connected flag is looked for in the
  // answer.
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"aa:bb:cc:dd:ee:02"})", 60s)
                    .value_or("")
                    .find(R"("connected":true)") != std::string::npos,
            true);
  // AQL/ is Base64 for the three bytes 01 02 ff, the same ones that the log must show.
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_ble","characteristicUuid":")" + WRITE +
                           R"(","data":"AQL/","response":true})"),
            R"({"id":2,"ok":true,"result":{"written":3}})");
  // Without the response field the write goes out without response, although the characteristic
  // allows both kinds. MDEwMA0= decodes to the five bytes 30 31 30 30 0d.
  EXPECT_EQ(
      bridge.request(R"({"id":3,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"MDEwMA0="})"),
      R"({"id":3,"ok":true,"result":{"written":5}})");
  EXPECT_TRUE(logged("write " + WRITE + " with_response 0102ff"));
  EXPECT_TRUE(logged("write " + WRITE + " without_response 303130300d"));
  // The script's protocol_error reaches the host with the ATT code in the message, so a refused
  // write can be told from a lost link.
  EXPECT_EQ(bridge.request(R"({"id":4,"action":"write_ble","characteristicUuid":")" + REFUSING +
                           R"(","data":"AQ==","response":true})"),
            failure(4, "NATIVE_IO_ERROR", "BLE write failed: the device refused it (ATT error 0x03)."));
  EXPECT_EQ(
      bridge.request(
          R"({"id":5,"action":"write_ble","characteristicUuid":"0000ffff-0000-1000-8000-00805f9b34fb","data":"AQ=="})"),
      failure(5, "DEVICE_NOT_FOUND",
              "BLE characteristic 0000ffff-0000-1000-8000-00805f9b34fb was not found on the device."));
}

TEST_F(WineBle, PairingAcceptedConnectsAndPairingRefusedLeavesNothingConnected) {
  // Differs from the dongle in its address and its pairing answer only.
  json refusing = dongle();
  refusing["address"] = "AA:BB:CC:DD:EE:05";
  refusing["pairing"] = "refuse";
  auto& bridge = start({{"devices", {dongle(), refusing}}});
  EXPECT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02","pair":true})", 60s),
            connected(1));
  EXPECT_TRUE(logged("pair confirm_only accepted"));
  // The dongle is still connected when this request is sent.
  EXPECT_EQ(
      bridge.request(R"({"id":2,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:05","pair":true})", 60s),
      failure(2, "NATIVE_IO_ERROR", "BLE pairing with AA:BB:CC:DD:EE:05 failed: Windows reports pairing status 9."));
  // The device was already open when its pairing was refused, so it has to be released.
  EXPECT_TRUE(logged("close device AA:BB:CC:DD:EE:05"));
  // No device at all is connected now: the link to the first one has gone as well, although it was
  // the second whose pairing failed.
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"AQ=="})"),
            failure(3, "NATIVE_IO_ERROR", "No BLE device is connected."));
}

TEST_F(WineBle, TheAdaptersStateGivesTheLinuxCodes) {
  struct Case {
    json adapter;
    std::string code;
    std::string text;
  };
  // A null adapter stands for a machine without one. The last text stops at the bracket, because
  // the system's own wording follows it.
  const std::vector<Case> cases = {
      {{{"low_energy", true}, {"radio", "off"}},
       "BLUETOOTH_UNAVAILABLE",
       "Bluetooth adapter is powered off: its radio is off."},
      {nullptr, "BLUETOOTH_UNAVAILABLE", "Bluetooth adapter is not available: Windows reports none."},
      {{{"low_energy", false}, {"radio", "on"}},
       "BLUETOOTH_UNAVAILABLE",
       "Bluetooth adapter is not available for LE: it supports classic Bluetooth only."},
      {{{"low_energy", true}, {"radio", "denied"}},
       "BLUETOOTH_PERMISSION_DENIED",
       "Reading the Bluetooth radio failed: permission denied ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter.dump());
    // Each state gets a bridge of its own. The advertisers and the dongle are in the script every
    // time, so a failure can only come from the adapter.
    auto& bridge = start({{"adapter", c.adapter}, {"advertisements", two_advertisers()}, {"devices", {dongle()}}});
    const auto status = json::parse(bridge.request(R"({"id":1,"action":"status"})", 60s).value_or("{}"));
    EXPECT_EQ(status["result"]["ble"]["available"], false);
    const std::string text = status["result"]["ble"]["error"];
    // rfind from position 0 matches only at the start, so this is a test for a prefix; the full
    // text found here is what both requests must repeat.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    for (const char* request : {R"({"id":2,"action":"scan_ble","timeoutSeconds":1})",
                                R"({"id":2,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})"}) {
      const auto answer = json::parse(bridge.request(request, 60s).value_or("{}"));
      EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
      EXPECT_EQ(answer["error"]["message"], text);
    }
    // The refusal comes before any scanning: no watcher was started for the request above.
    EXPECT_FALSE(logged("watcher start active"));
  }
}

TEST_F(WineBle, TheLinkLostMidStreamEndsTheEventsAndTheLink) {
  auto& bridge = start(
      {{"devices", {[] {
          json device = dongle({{"characteristic", NOTIFY}, {"count", 100000}, {"interval_us", 1000}, {"size", 4}});
          // The link ends after 300 of the 100000 notifications, so the stream stops because of
          // the loss and not because it has run out.
          device["lose_link_after"] = 300;
          return device;
        }()}}});
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(1));
  ASSERT_TRUE(bridge.request(R"({"id":2,"action":"start_notify","characteristicUuid":")" + NOTIFY + "\"}", 30s));
  // The number of events is not used to end the reading: two seconds without a line do. Events
  // sent after the loss would therefore be counted too.
  std::vector<std::string> events = bridge.take_events();
  while (auto line = bridge.read_line(2s)) events.push_back(*line);
  // Exactly 300 means that nothing sent before the loss was dropped and nothing came after it.
  ASSERT_EQ(events.size(), 300u);
  for (uint32_t n = 0; n < events.size(); ++n) EXPECT_EQ(events[n], notification(n, 4));
  // No disconnect was requested; the bridge has noticed the loss by itself.
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"AQ=="})"),
            failure(3, "NATIVE_IO_ERROR", "No BLE device is connected."));
  // A lost link must not block the next connect to the same device.
  EXPECT_EQ(bridge.request(R"({"id":4,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(4));
}

// The link drops as the connect reads that it is up, its drop handled
// before that read returns: the link counts as down, and nothing reaches the
// device.
TEST_F(WineBle, ALinkLostAsTheConnectReadsItsStatusCountsAsDown) {
  json device = dongle();
  device["lose_link_on_status_read"] = true;
  auto& bridge = start({{"devices", {device}}});
  // The request itself succeeds and carries the full service map, but connected is false. A host
  // must read that field and not rely on ok alone.
  EXPECT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s),
            R"({"id":1,"ok":true,"result":{"connected":false,"services":)" + SERVICE_MAP + "}}");
  EXPECT_TRUE(logged("link lost AA:BB:CC:DD:EE:02"));
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"AQ=="})"),
            failure(2, "NATIVE_IO_ERROR", "No BLE device is connected."));
  // The write was refused inside the bridge: no write of any kind shows in the runtime's log.
  for (const auto& line : log()) EXPECT_NE(line.rfind("write ", 0), 0u) << line;
}

// Wine turns SIGINT into the console's Ctrl-C event for the program.
TEST_F(WineBle, CtrlCDuringAPendingConnectReleasesTheDevice) {
  json never = dongle();
  never["connect"] = "never";
  auto& bridge = start({{"devices", {never}}});
  // Sent without waiting for an answer, since none is expected. The timeout of 30 seconds keeps
  // the connect pending while the signal is delivered.
  bridge.send(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02","timeoutSeconds":30})");
  const auto asked = Clock::now();
  // The signal must fall in the middle of the connect. The request for services in the log shows
  // that the device is open by then; a signal sent earlier might find nothing to release.
  while (!logged("services uncached AA:BB:CC:DD:EE:02") && Clock::now() - asked < 30s)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(logged("services uncached AA:BB:CC:DD:EE:02"));
  const auto start = Clock::now();
  bridge.signal(SIGINT);
  EXPECT_EQ(bridge.read_rest(20s), "") << "the connect cut short is never answered";
  const auto status = bridge.wait(20s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  // STATUS_CONTROL_C_EXIT, of which a Unix exit status keeps the low byte.
  EXPECT_EQ(WEXITSTATUS(*status), 0xC000013A & 0xFF);
  std::printf(
      "[ figures  ] Ctrl-C during a pending BLE connect: ended after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  // Ending the program is not enough: the device must have been closed on the way out.
  EXPECT_TRUE(logged("close device AA:BB:CC:DD:EE:02"));
}

TEST_F(WineBle, TheSameRequestsGiveTheSameBytesAsTheLinuxLayerWithTheSamePeripheral) {
  constexpr uint32_t COUNT = 20;
  // One script feeds both layers, so any difference between the answers comes from the layers and
  // not from the peripherals.
  const json script = {
      {"advertisements", two_advertisers()},
      {"devices", {dongle({{"characteristic", NOTIFY}, {"count", COUNT}, {"interval_us", 1000}, {"size", 20}})}}};
  auto& bridge = start(script);
  LinuxTwin linux_layer(script);
  // The order matters, because the requests share one connection: the writes need the connect of
  // id 2, and id 10 must come after the disconnect. Besides the plain cases there are a short
  // UUID, an unknown characteristic, empty data and an empty device id.
  const std::vector<std::string> requests = {
      R"({"id":1,"action":"scan_ble","timeoutSeconds":1})",
      R"({"id":2,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02","timeoutSeconds":5})",
      R"({"id":3,"action":"start_notify","characteristicUuid":")" + NOTIFY + "\"}",
      R"({"id":4,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"AQL/","response":true})",
      R"({"id":5,"action":"write_ble","characteristicUuid":"FFF2","data":"MDEwMA0="})",
      R"({"id":6,"action":"start_notify","characteristicUuid":"0000ffff-0000-1000-8000-00805f9b34fb"})",
      R"({"id":7,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":""})",
      R"({"id":8,"action":"stop_notify","characteristicUuid":")" + NOTIFY + "\"}",
      R"({"id":9,"action":"disconnect_ble"})",
      R"({"id":10,"action":"write_ble","characteristicUuid":")" + WRITE + R"(","data":"AQ=="})",
      R"({"id":11,"action":"connect_ble","deviceId":""})",
  };
  std::vector<std::string> windows_events;
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    const auto windows = bridge.request(request, 60s);
    ASSERT_TRUE(windows);
    // No expected text is written down here; each layer is the measure for the other.
    EXPECT_EQ(*windows, linux_layer.answer(request));
    // The fake runtime sends by itself once notifying starts, but the twin's device has to be
    // told. The values built here are those of notification(n, 20).
    if (request.find(R"("id":3,)") != std::string::npos) {
      // The same notifications from both devices before anything else.
      for (uint32_t n = 0; n < COUNT; ++n) {
        std::vector<uint8_t> value(20, 0xAB);
        for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(n >> (8 * i));
        ASSERT_TRUE(linux_layer.notify(DONGLE, NOTIFY, value));
      }
      windows_events = bridge.take_events();
      // All 20 must be in before the next request goes out, or the later stop_notify could cut the
      // stream short on one side.
      while (windows_events.size() < COUNT) {
        const auto line = bridge.read_line(10s);
        ASSERT_TRUE(line);
        windows_events.push_back(*line);
      }
    }
  }
  // Compared after the last request, so an extra event from either layer up to that point can show
  // as a difference in length.
  EXPECT_EQ(windows_events, linux_layer.events(COUNT));
}

// Figures: notifications per second through the .exe under Wine with the
// fake runtime (the device sending as fast as it can), beside the Linux
// build's channel over the fake BlueZ at the unit level, in the same run.
TEST_F(WineBle, NotificationRateBesideTheLinuxLayer) {
  constexpr uint32_t COUNT = 100000;
  const json script = {
      {"devices", {dongle({{"characteristic", NOTIFY}, {"count", COUNT}, {"interval_us", 0}, {"size", 20}})}}};
  auto& bridge = start(script);
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})", 60s), connected(1));
  // The clock starts before the request because the fake runtime begins to send as soon as
  // notifying is on; the time thus includes the start_notify exchange.
  const auto windows_start = Clock::now();
  ASSERT_TRUE(bridge.request(R"({"id":2,"action":"start_notify","characteristicUuid":")" + NOTIFY + "\"}", 30s));
  // Events that came ahead of the answer count too. The loop below then ends at COUNT, or after
  // ten seconds of silence, which the check after it reports.
  size_t received = bridge.take_events().size();
  while (received < COUNT && bridge.read_line(10s)) ++received;
  const double windows_seconds = std::chrono::duration<double>(Clock::now() - windows_start).count();
  EXPECT_EQ(received, COUNT);

  // Built only now, so that setting it up does not fall into the time measured for Windows.
  LinuxTwin linux_layer(script);
  ASSERT_EQ(linux_layer.answer(R"({"id":1,"action":"connect_ble","deviceId":"AA:BB:CC:DD:EE:02"})"), connected(1));
  ASSERT_EQ(linux_layer.answer(R"({"id":2,"action":"start_notify","characteristicUuid":")" + NOTIFY + "\"}"),
            R"({"id":2,"ok":true,"result":{"notifying":true,"characteristicUuid":")" + NOTIFY + "\"}}");
  // Here the clock can start after start_notify, since nothing is sent before the loop below.
  const auto linux_start = Clock::now();
  std::vector<uint8_t> value(20, 0xAB);
  for (uint32_t n = 0; n < COUNT; ++n) {
    for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(n >> (8 * i));
    // The result is not looked at here: a notification that found no room is missing from the
    // count checked below.
    linux_layer.notify(DONGLE, NOTIFY, value);
  }
  const size_t linux_received = linux_layer.events(COUNT).size();
  const double linux_seconds = std::chrono::duration<double>(Clock::now() - linux_start).count();
  EXPECT_EQ(linux_received, COUNT);
  // Both rates and their ratio are only printed; what the test requires is that all 100000 arrive
  // on each side.
  const double windows_rate = received / windows_seconds;
  const double linux_rate = linux_received / linux_seconds;
  std::printf(
      "[ figures  ] BLE notifications of 20 bytes: the .exe under Wine with the fake runtime %.0f/s "
      "(%zu in %.2f s), the Linux channel over the fake BlueZ %.0f/s (%zu in %.2f s); ratio %.2f\n",
      windows_rate, received, windows_seconds, linux_rate, linux_received, linux_seconds, windows_rate / linux_rate);
}

}  // namespace
}  // namespace brisolt::testing
