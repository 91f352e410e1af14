// The BlueZ layer against a fake BlueZ (tests/support/fake_bluez.hpp):
// adapter choice, what a scan lists, connect with and without pairing, the
// time-out that cancels, ServicesResolved, notifications, a link dropped
// mid-connect, disconnect, the pairing agent, bluetoothd and the bus going
// away, a request to end while a link's callbacks are let go, and the
// D-Bus errors in the family words. Notifications both ways through the
// channel: BlueZ's notification socket (AcquireNotify) and, where BlueZ
// refuses it, StartNotify.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ble/ble_channel.hpp"
#include "ble/bluez/adapter.hpp"
#include "ble/bluez/device.hpp"
#include "ble/bluez/errors.hpp"
#include "ble/bluez/platform.hpp"
#include "emulation.hpp"
#include "failure_of.hpp"
#include "fake_bluez.hpp"
#include "host_link/process/termination.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/transport/event_relay.hpp"
#include "recording_sink.hpp"

namespace brisolt::ble {
namespace {

using bluez::testing::ConnectBehaviour;
using bluez::testing::FakeBluez;
using bluez::testing::FakeBus;
using bluez::testing::FakeDevice;
using brisolt::testing::code_of;
using brisolt::testing::message_of;
using namespace std::chrono_literals;

const std::string PERIPHERAL = "AA:BB:CC:00:00:01";
// BlueZ builds a device's path from its adapter and its address, with underscores for the colons.
const std::string PERIPHERAL_PATH = "/org/bluez/hci1/dev_AA_BB_CC_00_00_01";
const std::string MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string CONTROL = "0000ffe1-0000-1000-8000-00805f9b34fb";

// A device in range that BlueZ does not know yet; tests set known for one it remembers. They reach
// its characteristics by position: services[1] is the heart rate service, with the measurement at
// 0 and the writable ffe1 at 2.
FakeDevice peripheral(const std::string& adapter = "hci1", const std::string& address = PERIPHERAL) {
  FakeDevice device;
  device.adapter = adapter;
  device.address = address;
  device.name = "BrisoltHR";
  device.uuids = {"0000180d-0000-1000-8000-00805f9b34fb"};
  device.manufacturer_ids = {65535};
  device.services = FakeBluez::heart_rate_services();
  return device;
}

// Collects notification values from the bus's thread.
struct Received {
  // Guards values, which the bus's thread fills while the test's thread reads.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> values;
  // The callback keeps a pointer to this object, so the object must outlive the subscription.
  NotificationCallback callback() {
    return [this](std::span<const uint8_t> value) {
      std::lock_guard lock(mutex);
      // The span is only a view of the caller's bytes, so they are copied.
      values.emplace_back(value.begin(), value.end());
    };
  }
  std::vector<std::vector<uint8_t>> all() {
    std::lock_guard lock(mutex);
    return values;
  }
};

class BluezTest : public ::testing::Test {
 protected:
  BluezTest() {
    bluez_->add_adapter("hci0", false);
    bluez_->add_adapter("hci1", true);
    platform_ = bluez::make_bluez_platform([this] { return open_bus(); });
  }

  std::unique_ptr<bluez::Bus> open_bus() {
    auto bus = std::make_unique<FakeBus>(bluez_);
    bus_ = bus.get();
    bus_->signals_first = signals_first_;
    ++buses_opened_;
    return bus;
  }

  // A channel over this BlueZ on a platform (and bus) of its own.
  std::unique_ptr<BleChannel> channel(host_link::LineSink& sink) {
    return std::make_unique<BleChannel>(std::nullopt, sink, bluez::make_bluez_platform([this] { return open_bus(); }));
  }

  // Gives the target an address but no scanned handle, so the layer has to find the device in
  // BlueZ or listen for it.
  std::unique_ptr<BleClient> client(const std::string& address = PERIPHERAL, std::chrono::milliseconds timeout = 2s,
                                    bool pair = false) {
    ConnectTarget target;
    target.address = address;
    return platform_->make_client(target, timeout, pair);
  }

  // Until the signals BlueZ has sent so far have reached the bridge.
  void settle() { bus_->flush(); }

  // Shared with each bus, so the devices and the call counts carry over when a second bus is
  // opened.
  std::shared_ptr<FakeBluez> bluez_ = std::make_shared<FakeBluez>();
  FakeBus* bus_ = nullptr;  // the latest bus, owned by the platform's session
  int buses_opened_ = 0;
  bool signals_first_ = false;
  std::unique_ptr<BlePlatform> platform_;
};

// ---- adapter choice

bluez::ManagedObjects adapters(std::vector<std::pair<std::string, bool>> list) {
  bluez::ManagedObjects objects;
  // An object that is no adapter, which the choice has to pass over.
  objects["/org/bluez"] = {{bluez::AGENT_MANAGER, {}}};
  for (const auto& [name, powered] : list) {
    objects["/org/bluez/" + name] = {{bluez::ADAPTER, {{"Powered", sdbus::Variant(powered)}}}};
  }
  return objects;
}

TEST(BluezAdapterChoice, FirstPoweredInNumericOrderOfTheHciIndex) {
  struct Case {
    std::vector<std::pair<std::string, bool>> adapters;
    std::string chosen;
  };
  // Compared as text, hci10 would come before hci2; by number 2 comes first. In the third row the
  // lower ones, 1 and 9, are off, which leaves 10.
  const std::vector<Case> cases = {
      {{{"hci10", true}, {"hci2", true}}, "/org/bluez/hci2"},
      {{{"hci0", false}, {"hci1", true}}, "/org/bluez/hci1"},  // built-in off, dongle on
      {{{"hci1", false}, {"hci10", true}, {"hci9", false}}, "/org/bluez/hci10"},
      {{{"hci0", true}, {"hci1", true}}, "/org/bluez/hci0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bluez::choose_adapter(adapters(c.adapters)), c.chosen) << c.chosen;
  }
}

TEST(BluezAdapterChoice, PoweredOffOnlyWhenEveryAdapterIsOffAndUnavailableWhenThereIsNone) {
  struct Case {
    std::vector<std::pair<std::string, bool>> adapters;
    std::string message;
  };
  // One adapter is named alone. Several are listed by number, so hci10 and hci2 come out as "hci2,
  // hci10" although they were given the other way round. An empty list has a wording of its own,
  // and all three carry the same code.
  const std::vector<Case> cases = {
      {{{"hci3", false}}, "Bluetooth adapter hci3 is powered off."},
      {{{"hci10", false}, {"hci2", false}}, "Every Bluetooth adapter (hci2, hci10) is powered off."},
      {{}, "Bluetooth adapter is not available: BlueZ lists none."},
  };
  for (const auto& c : cases) {
    const auto objects = adapters(c.adapters);
    EXPECT_EQ(message_of([&] { bluez::choose_adapter(objects); }), c.message);
    EXPECT_EQ(code_of([&] { bluez::choose_adapter(objects); }), "BLUETOOTH_UNAVAILABLE") << c.message;
  }
  // The wording alone gives the code.
  EXPECT_EQ(host_link::error_code("Bluetooth adapter is not available: BlueZ lists none."), "BLUETOOTH_UNAVAILABLE");
}

TEST_F(BluezTest, AScanRunsOnThePoweredDongleWhenTheBuiltInAdapterIsOff) {
  bluez_->add_device(peripheral("hci1"));
  const auto devices = platform_->discover(300ms);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].handle.key, PERIPHERAL_PATH);
  // One start, and a stop on the same adapter as the last call: the scan leaves no discovery
  // running.
  EXPECT_EQ(bluez_->count("StartDiscovery"), 1u);
  EXPECT_EQ(bluez_->calls().back(), "StopDiscovery /org/bluez/hci1");
}

// ---- discovery

TEST_F(BluezTest, AScanListsTheDevicesHeardOnItsAdapterInTheOrderFirstHeard) {
  // Four devices go in and two come out. This one is remembered but not heard, so the scan must
  // not simply list what BlueZ knows.
  auto quiet = peripheral("hci1", "AA:BB:CC:00:00:02");  // BlueZ remembers it, but it does not advertise
  quiet.known = true;
  quiet.in_range = false;
  bluez_->add_device(quiet);
  auto nameless = peripheral("hci1", "AA:BB:CC:00:00:03");
  nameless.name.reset();
  // 127 must come out as no value at all; taken as a number it would sort above every real signal.
  nameless.rssi = 127;  // the controller's "not available"
  nameless.manufacturer_ids.clear();
  bluez_->add_device(nameless);
  auto known = peripheral("hci1", "AA:BB:CC:00:00:04");  // remembered and advertising again
  known.known = true;
  known.rssi = -60;
  bluez_->add_device(known);
  bluez_->add_device(peripheral("hci2", "AA:BB:CC:00:00:05"));  // another adapter's
  // hci2 is powered too, but hci1 has the lower number and is chosen, so the device on hci2 stays
  // off the list.
  bluez_->add_adapter("hci2", true);

  const auto devices = platform_->discover(300ms);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].handle.address, "AA:BB:CC:00:00:03");
  EXPECT_FALSE(devices[0].name);
  EXPECT_FALSE(devices[0].local_name) << "the address-derived alias is no name";
  EXPECT_FALSE(devices[0].rssi);
  EXPECT_TRUE(devices[0].manufacturer_ids.empty());
  EXPECT_EQ(devices[1].handle.address, "AA:BB:CC:00:00:04");
  EXPECT_EQ(devices[1].name, "BrisoltHR");
  EXPECT_EQ(devices[1].rssi, -60);
  EXPECT_EQ(devices[1].service_uuids, std::vector<std::string>{"0000180d-0000-1000-8000-00805f9b34fb"});
  EXPECT_EQ(devices[1].manufacturer_ids, std::vector<uint16_t>{65535});
  EXPECT_FALSE(bluez_->discovering());
}

TEST_F(BluezTest, AFailedScanReportsBluezsErrorInItsFamilyWord) {
  // fail_next makes the next call of that name fail with the given D-Bus error.
  bluez_->fail_next("StartDiscovery", "org.bluez.Error.NotReady");
  EXPECT_EQ(code_of([&] { platform_->discover(300ms); }), "BLUETOOTH_UNAVAILABLE");
  bluez_->fail_next("StartDiscovery", "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(code_of([&] { platform_->discover(300ms); }), "BLUETOOTH_PERMISSION_DENIED");
  // A failed start must not leave the discovery counted as running.
  EXPECT_FALSE(bluez_->discovering());
}

// ---- connect

TEST_F(BluezTest, ConnectWithoutPairingConnectsAndListsTheServicesInHandleOrder) {
  bluez_->add_device(peripheral());
  platform_->discover(300ms);
  auto link = client();
  link->connect();
  EXPECT_TRUE(link->is_connected());
  EXPECT_EQ(bluez_->count("Connect"), 1u);
  EXPECT_EQ(bluez_->count("Pair"), 0u);
  EXPECT_FALSE(bluez_->agent_registered());

  const auto services = link->services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].handle, 0x0001);
  EXPECT_EQ(services[1].uuid, "0000180d-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(services[1].handle, 0x000a);
  ASSERT_EQ(services[1].characteristics.size(), 3u);
  EXPECT_EQ(services[1].characteristics[0].uuid, MEASUREMENT);
  EXPECT_EQ(services[1].characteristics[0].handle, 0x000b);
  EXPECT_EQ(services[1].characteristics[0].maximum_write_size, 182);
  EXPECT_EQ(services[1].characteristics[2].properties, (std::vector<std::string>{"write", "write-without-response"}));
}

TEST_F(BluezTest, AnAddressBluezDoesNotKnowIsListenedForThenConnected) {
  bluez_->add_device(peripheral());
  auto link = client();
  link->connect();
  EXPECT_TRUE(link->is_connected());
  // The connect ran a discovery of its own to find the address, and ended it once the device was
  // heard.
  EXPECT_EQ(bluez_->count("StartDiscovery"), 1u);
  EXPECT_FALSE(bluez_->discovering());

  const std::string missing = "00:11:22:33:44:55";
  // Nothing has this address, so the listening lasts the whole 300 ms, which the message gives as
  // 0.3 seconds. The discovery must be ended on this path too.
  auto never = client(missing, 300ms);
  EXPECT_EQ(message_of([&] { never->connect(); }), "BLE device " + missing + " was not found within 0.3 seconds.");
  EXPECT_FALSE(bluez_->discovering());
}

TEST_F(BluezTest, ConnectWithPairingPairsBringsTheLinkUpWithoutConnectAndKeepsTheAgentUntilDisconnect) {
  auto device = peripheral();
  device.known = true;
  // During pairing BlueZ asks the agent to confirm, and the agent has to agree for Pair() to
  // succeed.
  device.pairing_asks = "RequestConfirmation";
  bluez_->add_device(device);
  auto link = client(PERIPHERAL, 2s, true);
  link->connect();
  EXPECT_TRUE(link->is_connected());
  EXPECT_EQ(bluez_->count("Pair"), 1u);
  EXPECT_EQ(bluez_->count("Connect"), 0u) << "Pair() brought the LE link up";
  EXPECT_TRUE(bluez_->snapshot(PERIPHERAL).paired);
  EXPECT_TRUE(bluez_->agent_registered());

  // The agent answers for this device only, and never with a code.
  EXPECT_EQ(bluez_->ask_agent("RequestAuthorization", PERIPHERAL_PATH), "");
  EXPECT_EQ(bluez_->ask_agent("RequestConfirmation", "/org/bluez/hci1/dev_11_22_33_44_55_66"),
            "org.bluez.Error.Rejected");
  EXPECT_EQ(bluez_->ask_agent("RequestPasskey", PERIPHERAL_PATH), "org.bluez.Error.Rejected");

  link->disconnect(true);
  EXPECT_FALSE(bluez_->agent_registered());

  // Paired already: no second pairing.
  auto again = client(PERIPHERAL, 2s, true);
  again->connect();
  EXPECT_TRUE(again->is_connected());
  // The counts run over the whole test: Pair stays at 1 from the first client, and Connect goes
  // from 0 to 1 because a paired device is connected directly.
  EXPECT_EQ(bluez_->count("Pair"), 1u);
  EXPECT_EQ(bluez_->count("Connect"), 1u);
}

// Some devices drop the link once paired: Connect() brings it up again,
// and the drop before it does not count against the link.
TEST_F(BluezTest, ALinkDroppedAfterPairingIsBroughtUpAgainByConnect) {
  // Has the word of the drop arrive ahead of the answers, the order in which an old drop could be
  // mistaken for one of the new link. It must be set before client() opens the bus.
  signals_first_ = true;
  auto device = peripheral();
  device.known = true;
  device.on_pair = ConnectBehaviour::DropsBeforeResolved;
  bluez_->add_device(device);
  auto link = client(PERIPHERAL, 2s, true);
  EXPECT_NO_THROW(link->connect());
  EXPECT_TRUE(link->is_connected());
  EXPECT_EQ(bluez_->count("Pair"), 1u);
  EXPECT_EQ(bluez_->count("Connect"), 1u);
}

TEST_F(BluezTest, AfterItsLinkTheAgentAnswersForNoDevice) {
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  auto link = client(PERIPHERAL, 2s, true);
  link->connect();
  link->disconnect(true);
  EXPECT_FALSE(bluez_->agent_registered());
  // BlueZ may still call it (a call already under way).
  EXPECT_EQ(message_of([&] { bus_->agent()->answer("RequestAuthorization", PERIPHERAL_PATH); }),
            "[org.bluez.Error.Rejected] Not a device this bridge is pairing with.");
}

// A device that wants a passkey cannot pair with an agent that has no way
// to enter one: the connect fails with BlueZ's words and is cancelled.
TEST_F(BluezTest, APairingTheAgentRefusesFailsTheConnect) {
  auto device = peripheral();
  device.known = true;
  device.pairing_asks = "RequestPasskey";
  bluez_->add_device(device);
  auto link = client(PERIPHERAL, 2s, true);
  EXPECT_EQ(
      message_of([&] { link->connect(); }),
      "BLE connect to " + PERIPHERAL + " failed (org.bluez.Error.AuthenticationRejected: Authentication Rejected).");
  EXPECT_FALSE(link->is_connected());
  EXPECT_FALSE(bluez_->snapshot(PERIPHERAL).paired);
  link->disconnect(true);
  EXPECT_FALSE(bluez_->agent_registered());
}

TEST_F(BluezTest, TheTimeOutCancelsTheAttemptAndLeavesAClientThatIsNotConnected) {
  struct Case {
    std::string what;
    bool pair;
    ConnectBehaviour on_connect;
    ConnectBehaviour on_pair;
    size_t cancel_pairing;
  };
  // cancel_pairing is a running total, since all rows share one fake BlueZ: 0, 0, then 1 from the
  // row that pairs. A row added after the last one has to expect at least that 1.
  const std::vector<Case> cases = {
      {"Connect() without an answer", false, ConnectBehaviour::Hangs, ConnectBehaviour::Resolves, 0},
      {"services never resolved", false, ConnectBehaviour::NeverResolves, ConnectBehaviour::Resolves, 0},
      {"Pair() without an answer", true, ConnectBehaviour::Resolves, ConnectBehaviour::Hangs, 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Each row has its own address, so no state of an earlier device gets in the way. The single
    // digit at the end leaves room for nine rows.
    auto device = peripheral("hci1", "AA:BB:CC:00:01:0" + std::to_string(++round));
    device.known = true;
    device.on_connect = c.on_connect;
    device.on_pair = c.on_pair;
    bluez_->add_device(device);
    auto link = client(device.address, 400ms, c.pair);
    const auto begun = std::chrono::steady_clock::now();
    std::string message, code;
    // Message and code are taken from one attempt. Calling message_of and code_of would connect
    // twice and spoil the count of disconnects below.
    try {
      link->connect();
    } catch (const std::exception& e) {
      message = e.what();
      code = host_link::failure_code(e);
    }
    EXPECT_EQ(message, "BLE connect to " + device.address + " failed: timeout after 0.4 seconds.") << c.what;
    EXPECT_EQ(code, "NATIVE_IO_TIMEOUT") << c.what;
    // Far above the 400 ms allowed, so a slow machine passes but a wait without end does not.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << c.what;
    EXPECT_FALSE(link->is_connected()) << c.what;
    EXPECT_EQ(bluez_->count("CancelPairing"), c.cancel_pairing) << c.what;
    // Counts the disconnects for this row's device alone, where count() would add up all rows.
    const auto drops = [&] {
      const auto calls = bluez_->calls();
      return std::count(calls.begin(), calls.end(), "Disconnect " + device.path());
    };
    EXPECT_EQ(drops(), 1) << c.what << ": the attempt is cancelled";
    // The time-out has already dropped the link, so this must not send a second Disconnect.
    link->disconnect(true);
    EXPECT_EQ(drops(), 1) << c.what << ": nothing more to drop";
  }
}

TEST_F(BluezTest, ShutdownCutsAConnectShortAndCancelsItWithoutWaitingForBluez) {
  BRISOLT_THREADSAFE_DEATH_TEST();
  // The request to end is process-wide and stays raised: in a child of its own.
  EXPECT_EXIT(
      {
        auto device = peripheral();
        device.known = true;
        device.on_connect = ConnectBehaviour::NeverResolves;
        bluez_->add_device(device);
        auto link = client(device.address, 30s);
        std::thread asker([] {
          // Gives the connect time to be waiting. Its own limit is 30 seconds and the test allows
          // 5, so only the shutdown can end it in time.
          std::this_thread::sleep_for(200ms);
          host_link::request_shutdown();
        });
        const auto begun = std::chrono::steady_clock::now();
        bool cut_short = false;
        try {
          link->connect();
        } catch (const host_link::ShutdownInProgress&) {
          // Other exceptions leave cut_short false. The exit code tells which check failed: 3 for
          // no shutdown exception, 4 for too slow, 5 for still connected and 6 for not exactly one
          // Disconnect sent.
          cut_short = true;
        } catch (...) {
        }
        asker.join();
        if (!cut_short) ::_exit(3);
        if (std::chrono::steady_clock::now() - begun > 5s) ::_exit(4);
        if (link->is_connected()) ::_exit(5);
        // The attempt is cancelled in BlueZ with no answer waited for.
        const auto sent = bus_->sent();
        if (std::count(sent.begin(), sent.end(), "Disconnect " + device.path()) != 1) ::_exit(6);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BluezTest, ConnectWaitsForServicesResolved) {
  auto device = peripheral();
  device.known = true;
  device.on_connect = ConnectBehaviour::NeverResolves;
  bluez_->add_device(device);
  // Connect() itself has succeeded by then, but the services are reported only after 200 ms. The
  // connect must wait for them and not return early with an empty list.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    bluez_->resolve_services(PERIPHERAL);
  });
  auto link = client(PERIPHERAL, 5s);
  EXPECT_NO_THROW(link->connect());
  // Joined before anything the thread refers to goes out of scope.
  later.join();
  EXPECT_TRUE(link->is_connected());
  EXPECT_EQ(link->services().size(), 2u);
}

TEST_F(BluezTest, ALinkDroppedMidConnectFailsTheConnectAndIsNotConnected) {
  // BlueZ's word that the link is down reaches the bridge before the answer
  // to the bridge's last question, which still said the services are known.
  signals_first_ = true;
  int round = 0;
  for (const auto behaviour : {ConnectBehaviour::DropsBeforeResolved, ConnectBehaviour::DropsAfterResolved,
                               ConnectBehaviour::DropsAfterRead}) {
    auto device = peripheral("hci1", "AA:BB:CC:00:02:0" + std::to_string(++round));
    device.known = true;
    device.on_connect = behaviour;
    bluez_->add_device(device);
    auto link = client(device.address, 2s);
    EXPECT_EQ(
        message_of([&] { link->connect(); }),
        "BLE connect to " + device.address + " failed: the device dropped the link before its services were known.")
        << round;
    settle();
    EXPECT_FALSE(link->is_connected()) << round;
  }
}

// A property read that fails after Pair() brought the link up cancels the
// attempt like any other failure; the channel then has no connected client.
TEST_F(BluezTest, AFailedReadAfterPairingCancelsTheConnect) {
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  // Lets Pair() succeed and makes the read of the Connected property after it fail.
  bluez_->fail_next("Get:Connected", "org.freedesktop.DBus.Error.AccessDenied");
  brisolt::testing::RecordingSink sink;
  // The channel takes over platform_, so client() cannot be used after this. bus_ stays valid, as
  // the session that owns it now lives in the channel.
  BleChannel channel(std::nullopt, sink, std::move(platform_));
  const auto request = [](const std::string& line) { return host_link::Request::parse(line); };
  EXPECT_EQ(code_of([&] { channel.connect_ble(request(R"({"deviceId":")" + PERIPHERAL + R"(","pair":true})")); }),
            "BLUETOOTH_PERMISSION_DENIED");
  settle();
  // The read failed, but the link was up. Without the cancel the device would stay connected with
  // no client to drop it.
  EXPECT_FALSE(bluez_->snapshot(PERIPHERAL).connected) << "the link Pair() brought up was dropped";
  EXPECT_EQ(message_of([&] { channel.start_notify(request(R"({"characteristicUuid":"2a37"})")); }),
            "No BLE device is connected.");
  EXPECT_EQ(message_of([&] { channel.write_ble(request(R"({"characteristicUuid":"ffe1","data":"AQ=="})")); }),
            "No BLE device is connected.");
  EXPECT_EQ(channel.disconnect_ble(request("{}")).dump(), R"({"disconnected":true})");
}

// ---- notifications and writes

TEST_F(BluezTest, NotificationsStartBeforeTheDeviceIsAskedAndStopBeforeItIsToldToStop) {
  auto device = peripheral();
  device.known = true;
  // The device sends 1 as soon as it is told to start. The value arrives only if the layer listens
  // before it makes that call.
  device.services[1].characteristics[0].sends_on_start = std::vector<uint8_t>{1};
  // The device sends 9 as it is told to stop, when the layer must already have stopped listening.
  device.services[1].characteristics[0].sends_on_stop = std::vector<uint8_t>{9};
  bluez_->add_device(device);
  auto link = client();
  link->connect();
  Received received;
  link->start_notify(MEASUREMENT, received.callback());
  ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {2}));
  ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {3, 4}));
  settle();
  EXPECT_EQ(received.all(), (std::vector<std::vector<uint8_t>>{{1}, {2}, {3, 4}}));

  link->stop_notify(MEASUREMENT);
  settle();
  EXPECT_EQ(received.all().size(), 3u) << "the value sent as the device was told to stop was not passed on";
  // False means that the fake had no subscriber: the device was really told to stop, and its
  // values were not merely ignored.
  EXPECT_FALSE(bluez_->notify(PERIPHERAL, MEASUREMENT, {5}));
}

// BlueZ tells each value to every program on the bus that asks for its
// signals: the bridge asks only for the values of the characteristics it
// subscribed to, from before StartNotify until the subscription ends
// however it ends, so that values another program asked for do not reach it.
TEST_F(BluezTest, TheBusCarriesTheValuesOfTheSubscribedCharacteristicsOnly) {
  const std::multiset<std::string> measurement = {PERIPHERAL_PATH + "/service000a/char000b"};
  auto device = peripheral();
  device.known = true;
  device.services[1].characteristics[0].sends_on_start = std::vector<uint8_t>{1};
  bluez_->add_device(device);
  auto link = client();
  link->connect();
  EXPECT_TRUE(bus_->watched_values().empty());

  Received received;
  link->start_notify(MEASUREMENT, received.callback());
  EXPECT_EQ(bus_->watched_values(), measurement);
  settle();
  link->stop_notify(MEASUREMENT);
  EXPECT_TRUE(bus_->watched_values().empty()) << "after stop_notify";
  // Another program's subscription goes on; its values are not this bus's.
  bluez_->call(measurement.begin()->c_str(), bluez::CHARACTERISTIC, "StartNotify", {}, 1s);
  EXPECT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {7}));
  settle();
  EXPECT_EQ(received.all(), (std::vector<std::vector<uint8_t>>{{1}}));
  bluez_->call(measurement.begin()->c_str(), bluez::CHARACTERISTIC, "StopNotify", {}, 1s);

  bluez_->fail_next("StartNotify", "org.bluez.Error.Failed", "Failed to subscribe");
  EXPECT_FALSE(message_of([&] { link->start_notify(MEASUREMENT, received.callback()); }).empty());
  EXPECT_TRUE(bus_->watched_values().empty()) << "after a refused StartNotify";

  link->start_notify(MEASUREMENT, received.callback());
  EXPECT_EQ(bus_->watched_values(), measurement);
  link->disconnect(false);
  EXPECT_TRUE(bus_->watched_values().empty()) << "after disconnect";
}

TEST_F(BluezTest, ShortUuidsMatchThroughTheBaseUuidInAnyCase) {
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  auto link = client();
  link->connect();
  for (const std::string uuid : {"2a37", "2A37", "00002a37", "00002A37", "00002A37-0000-1000-8000-00805F9B34FB"}) {
    // A new collector for each spelling. stop_notify below ends the subscription before this
    // object is destroyed, which the callback's pointer needs.
    Received received;
    link->start_notify(uuid, received.callback());
    ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {7}));
    settle();
    EXPECT_EQ(received.all().size(), 1u) << uuid;
    link->stop_notify(uuid);
    EXPECT_FALSE(bluez_->notify(PERIPHERAL, MEASUREMENT, {7})) << uuid;
  }
  const std::vector<uint8_t> bytes{1, 2, 3};
  // The last argument asks for a response: true must reach BlueZ as the write type "request",
  // false as "command".
  link->write("ffe1", bytes, true);
  link->write("0000FFE1", bytes, false);
  const auto writes = bluez_->snapshot(PERIPHERAL).services[1].characteristics[2].writes;
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].second, "request");
  EXPECT_EQ(writes[1].second, "command");
  EXPECT_EQ(writes[1].first, bytes);

  // 2a99 is well formed but not on the device. The others have 3 digits, 5 digits or a broken long
  // form, and must not be padded or cut to fit ffe1. The message repeats the UUID as it was given.
  for (const std::string uuid : {"2a99", "ffe", "0ffe1", "ffe1-0000"}) {
    EXPECT_EQ(message_of([&] { link->write(uuid, bytes, true); }),
              "BLE characteristic " + uuid + " was not found on the device.");
  }
}

TEST(BluezUuid, FullForm) {
  // Four digits are padded with zeros to eight and eight are taken as they are, then the base
  // UUID's tail is added, all in lower case. Text that is not hexadecimal, like ffg1, comes back
  // unchanged, as does an empty one.
  EXPECT_EQ(full_uuid("FFE1"), "0000ffe1-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(full_uuid("1234abcd"), "1234abcd-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(full_uuid("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"), "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
  EXPECT_EQ(full_uuid("ffg1"), "ffg1");
  EXPECT_EQ(full_uuid(""), "");
}

// ---- notifications through the channel: BlueZ's socket, else StartNotify

host_link::Request request(const std::string& line) { return host_link::Request::parse(line); }

std::string connect_to(const std::string& address) { return R"({"deviceId":")" + address + R"("})"; }

// Until `done` holds, or 5 s have passed.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A host cannot tell the paths apart: the same values give the same lines.
TEST_F(BluezTest, TheSocketCarriesEachValueWholeAndInOrderAsTheSameEventsAsStartNotify) {
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  // The longest value the link's MTU (185) lets through, and an empty one.
  const std::vector<std::vector<uint8_t>> values = {{0x06, 0x48}, std::vector<uint8_t>(182, 0xa5), {}, {0xff}};
  const auto events = [&](bool through_socket) {
    brisolt::testing::RecordingSink sink;
    const auto ble = channel(sink);
    ble->connect_ble(request(connect_to(PERIPHERAL)));
    if (!through_socket) bluez_->fail_next("AcquireNotify", "org.bluez.Error.NotSupported");
    EXPECT_EQ(ble->start_notify(request(R"({"characteristicUuid":"2a37"})")).dump(),
              R"({"notifying":true,"characteristicUuid":"2a37"})");
    EXPECT_EQ(bluez_->notify_acquired(PERIPHERAL, MEASUREMENT), through_socket);
    for (const auto& value : values) EXPECT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, value));
    auto lines = sink.wait_for_lines(values.size());
    ble->disconnect_ble(request("{}"));
    settle();
    return lines;
  };
  const auto through_socket = events(true);
  EXPECT_EQ(bluez_->count("StartNotify"), 0u);
  const auto over_the_bus = events(false);
  EXPECT_EQ(bluez_->count("StartNotify"), 1u);
  EXPECT_EQ(bluez_->count("AcquireNotify"), 2u);
  ASSERT_EQ(through_socket.size(), values.size());
  EXPECT_EQ(through_socket, over_the_bus);
  EXPECT_EQ(through_socket[0], "{\"event\":\"data\",\"channel\":\"ble\",\"data\":\"Bkg=\"}\n");
  EXPECT_EQ(through_socket[2], "{\"event\":\"data\",\"channel\":\"ble\",\"data\":\"\"}\n");
  const std::string prefix = "{\"event\":\"data\",\"channel\":\"ble\",\"data\":\"", suffix = "\"}\n";
  EXPECT_EQ(host_link::decode_base64_strict(
                through_socket[1].substr(prefix.size(), through_socket[1].size() - prefix.size() - suffix.size())),
            values[1]);
}

// BlueZ refuses the socket for a characteristic that only indicates (5.66
// grants it for notify only), while another client has StartNotify on it,
// and a BlueZ before 5.46 has no AcquireNotify at all: StartNotify then.
TEST_F(BluezTest, EveryRefusalOfTheSocketButALostLinkFallsBackToStartNotify) {
  struct Case {
    std::string what;
    std::string error, text;  // injected, unless empty
    std::vector<std::string> flags = {"notify"};
    bool held_by_another = false;
  };
  const std::vector<Case> cases = {
      {"NotSupported", "org.bluez.Error.NotSupported", "Operation is not supported"},
      {"NotPermitted", "org.bluez.Error.NotPermitted", "Notify acquired"},
      {"InProgress", "org.bluez.Error.InProgress", "In Progress"},
      {"a BlueZ without the method", "org.freedesktop.DBus.Error.UnknownMethod",
       "Method \"AcquireNotify\" with signature \"a{sv}\" on interface \"org.bluez.GattCharacteristic1\" doesn't "
       "exist"},
      {"another failure", "org.bluez.Error.Failed", "Failed to subscribe"},
      {"no answer in time", "org.freedesktop.DBus.Error.NoReply", "Did not receive a reply."},
      {"an indicate-only characteristic", "", "", {"indicate"}},
      {"another client holding StartNotify", "", "", {"notify"}, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto device = peripheral("hci1", "AA:BB:CC:00:03:0" + std::to_string(++round));
    device.known = true;
    device.services[1].characteristics[0].flags = c.flags;
    device.services[1].characteristics[0].notifying = c.held_by_another;
    bluez_->add_device(device);
    if (!c.error.empty()) bluez_->fail_next("AcquireNotify", c.error, c.text);
    brisolt::testing::RecordingSink sink;
    const auto ble = channel(sink);
    ble->connect_ble(request(connect_to(device.address)));
    const size_t acquires = bluez_->count("AcquireNotify"), starts = bluez_->count("StartNotify");
    EXPECT_EQ(ble->start_notify(request(R"({"characteristicUuid":"2a37"})")).dump(),
              R"({"notifying":true,"characteristicUuid":"2a37"})")
        << c.what;
    EXPECT_EQ(bluez_->count("AcquireNotify"), acquires + 1) << c.what;
    EXPECT_EQ(bluez_->count("StartNotify"), starts + 1) << c.what;
    EXPECT_FALSE(bluez_->notify_acquired(device.address, MEASUREMENT)) << c.what;
    EXPECT_TRUE(bluez_->notify(device.address, MEASUREMENT, {0x06, 0x48})) << c.what;
    EXPECT_EQ(sink.wait_for_lines(1),
              std::vector<std::string>{"{\"event\":\"data\",\"channel\":\"ble\",\"data\":\"Bkg=\"}\n"})
        << c.what;
    ble->disconnect_ble(request("{}"));
    settle();
  }
}

// A link (or BlueZ) that has gone fails StartNotify all the same: the
// failure is reported as StartNotify's would be, and nothing falls back.
TEST_F(BluezTest, ALostLinkRefusingTheSocketFailsStartNotifyWithoutFallingBack) {
  struct Case {
    std::string error, text, code;
  };
  const std::vector<Case> cases = {
      {"org.freedesktop.DBus.Error.UnknownObject", "Method \"AcquireNotify\" doesn't exist", "DEVICE_NOT_FOUND"},
      {"org.bluez.Error.NotConnected", "Not Connected", "NATIVE_IO_ERROR"},
      {"org.bluez.Error.Failed", "Not connected", "NATIVE_IO_ERROR"},  // BlueZ's words for a device without its link
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name org.bluez was not provided", "BLUETOOTH_UNAVAILABLE"},
  };
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  brisolt::testing::RecordingSink sink;
  const auto ble = channel(sink);
  ble->connect_ble(request(connect_to(PERIPHERAL)));
  for (const auto& c : cases) {
    bluez_->fail_next("AcquireNotify", c.error, c.text);
    const auto subscribe = [&] { ble->start_notify(request(R"({"characteristicUuid":"2a37"})")); };
    std::string message, code;
    try {
      subscribe();
    } catch (const std::exception& e) {
      message = e.what();
      code = host_link::failure_code(e);
    }
    EXPECT_EQ(code, c.code) << c.error;
    EXPECT_NE(message.find("BLE notification subscription failed"), std::string::npos) << message;
    EXPECT_NE(message.find("(" + c.error + ": " + c.text + ")."), std::string::npos) << message;
  }
  EXPECT_EQ(bluez_->count("AcquireNotify"), cases.size());
  EXPECT_EQ(bluez_->count("StartNotify"), 0u);
  EXPECT_TRUE(sink.lines().empty());
}

// stop_notify's answer is the stream's end: what the socket held when it
// came is written before it, and nothing after it.
TEST_F(BluezTest, StopNotifyWritesWhatTheSocketHoldsAndClosesItBeforeItAnswers) {
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  brisolt::testing::RecordingSink sink;
  const auto ble = channel(sink);
  ble->connect_ble(request(connect_to(PERIPHERAL)));
  ble->start_notify(request(R"({"characteristicUuid":"2a37"})"));
  sink.hold();
  ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {1}));
  ASSERT_TRUE(sink.wait_for_held_writer());  // the reader writes {1}; the rest waits in the socket
  for (uint8_t value = 2; value <= 4; ++value) ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {value}));
  auto stopped = std::async(std::launch::async,
                            [&] { return ble->stop_notify(request(R"({"characteristicUuid":"2a37"})")).dump(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "answered before its events were written";
  sink.release();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), R"({"notifying":false})");
  EXPECT_EQ(sink.event_bytes("ble"), (std::vector<uint8_t>{1, 2, 3, 4}));
  sink.seal();
  EXPECT_FALSE(bluez_->notify_acquired(PERIPHERAL, MEASUREMENT)) << "the socket is closed by the answer";
  EXPECT_FALSE(bluez_->notify(PERIPHERAL, MEASUREMENT, {5}));
  EXPECT_EQ(bluez_->count("StopNotify"), 0u) << "closing the socket is the unsubscribe";
  // Subscribed again: a new socket.
  ble->start_notify(request(R"({"characteristicUuid":"2a37"})"));
  EXPECT_TRUE(bluez_->notify_acquired(PERIPHERAL, MEASUREMENT));
  EXPECT_EQ(bluez_->count("AcquireNotify"), 2u);
}

// BlueZ closes the socket when the link goes (and with it the
// characteristic): as with any lost link, no event says so, and from then
// on the link counts as not connected, even before BlueZ's signals tell.
TEST_F(BluezTest, TheSocketClosedByBluezIsALostLink) {
  struct Case {
    std::string what;
    std::function<void(FakeBluez&)> end;
    size_t disconnects;  // asked of BlueZ by disconnect_ble
  };
  const std::vector<Case> cases = {
      {"BlueZ closes the socket", [](FakeBluez& b) { b.close_notify_socket(PERIPHERAL, MEASUREMENT); }, 1},
      {"the device drops the link", [](FakeBluez& b) { b.drop_link(PERIPHERAL); }, 0},
  };
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  for (const auto& c : cases) {
    brisolt::testing::RecordingSink sink;
    const auto ble = channel(sink);
    ble->connect_ble(request(connect_to(PERIPHERAL)));
    ble->start_notify(request(R"({"characteristicUuid":"2a37"})"));
    ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {1})) << c.what;
    ASSERT_EQ(sink.wait_for_lines(1).size(), 1u) << c.what;
    const size_t disconnects = bluez_->count("Disconnect");
    c.end(*bluez_);
    settle();
    const auto write = [&] { ble->write_ble(request(R"({"characteristicUuid":"ffe1","data":"AQ=="})")); };
    EXPECT_TRUE(eventually([&] { return message_of(write) == "No BLE device is connected."; })) << c.what;
    EXPECT_EQ(message_of([&] { ble->start_notify(request(R"({"characteristicUuid":"2a37"})")); }),
              "No BLE device is connected.")
        << c.what;
    EXPECT_EQ(ble->stop_notify(request(R"({"characteristicUuid":"2a37"})")).dump(), R"({"notifying":false})");
    EXPECT_EQ(message_of(write), "No BLE device is connected.") << c.what << ": still lost after stop_notify";
    EXPECT_EQ(ble->disconnect_ble(request("{}")).dump(), R"({"disconnected":true})") << c.what;
    EXPECT_EQ(bluez_->count("Disconnect"), disconnects + c.disconnects) << c.what;
    EXPECT_EQ(sink.lines().size(), 1u) << c.what << ": an event said the link was lost";
    settle();
  }
}

// However the channel lets the link go, its socket is closed and no event
// follows, also while the reader waits on a host that does not read.
TEST_F(BluezTest, LettingTheLinkGoClosesItsSocketAtOnceEvenWhileTheHostDoesNotRead) {
  const std::vector<std::pair<std::string, std::function<void(BleChannel&)>>> releases = {
      {"disconnect_ble", [](BleChannel& ble) { ble.disconnect_ble(request("{}")); }},
      {"a replacing connect_ble", [](BleChannel& ble) { ble.connect_ble(request(connect_to(PERIPHERAL))); }},
      {"close", [](BleChannel& ble) { ble.close(); }},
  };
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  for (const auto& [name, release] : releases) {
    brisolt::testing::RecordingSink sink;
    const auto ble = channel(sink);
    ble->connect_ble(request(connect_to(PERIPHERAL)));
    ble->start_notify(request(R"({"characteristicUuid":"2a37"})"));
    sink.hold();
    ASSERT_TRUE(bluez_->notify(PERIPHERAL, MEASUREMENT, {1})) << name;
    ASSERT_TRUE(sink.wait_for_held_writer()) << name;
    auto released = std::async(std::launch::async, [&, &release = release] { release(*ble); });
    ASSERT_EQ(released.wait_for(5s), std::future_status::ready) << name << ": the release waits on the host";
    released.get();
    sink.seal();
    sink.release();
    EXPECT_FALSE(bluez_->notify_acquired(PERIPHERAL, MEASUREMENT)) << name;
    EXPECT_FALSE(bluez_->notify(PERIPHERAL, MEASUREMENT, {2})) << name;
    EXPECT_FALSE(sink.late()) << name;
    ble->disconnect_ble(request("{}"));
    settle();
  }
}

// ---- disconnect

TEST_F(BluezTest, DisconnectDropsALinkThatIsUpAndOnlyThat) {
  auto device = peripheral();
  device.known = true;
  bluez_->add_device(device);
  auto link = client();
  link->connect();
  link->disconnect(true);
  EXPECT_EQ(bluez_->count("Disconnect"), 1u);
  EXPECT_FALSE(bluez_->snapshot(PERIPHERAL).connected);
  EXPECT_FALSE(link->is_connected());
  // The fake sends its signals from a thread of its own: the link-down
  // signal of this disconnect must not reach the next link of the device.
  settle();

  // The device dropped it first: nothing to ask.
  auto dropped = client();
  dropped->connect();
  bluez_->drop_link(PERIPHERAL);
  // Lets the word of the drop arrive first. Until then the layer would still believe the link to
  // be up.
  settle();
  EXPECT_FALSE(dropped->is_connected());
  dropped->disconnect(true);
  // Still the one from the first link: the total must not grow for a link that is already down.
  EXPECT_EQ(bluez_->count("Disconnect"), 1u);

  // BlueZ refuses: reported with its own words.
  auto refused = client();
  refused->connect();
  bluez_->fail_next("Disconnect", "org.bluez.Error.Failed");
  EXPECT_EQ(message_of([&] { refused->disconnect(true); }),
            "BLE disconnect failed (org.bluez.Error.Failed: injected by the test).");
  // The client gives up the link even though BlueZ refused to drop it.
  EXPECT_FALSE(refused->is_connected());
}

// ---- BlueZ and the bus going away

TEST_F(BluezTest, BluetoothdGoingAwayEndsTheLinkAndItsReturnEndsTheFailures) {
  bluez_->add_device(peripheral());
  auto link = client();
  link->connect();
  Received received;
  link->start_notify(MEASUREMENT, received.callback());
  bluez_->stop_daemon();
  // The layer learns from a signal that the daemon has gone, so the test waits until it has
  // arrived.
  settle();
  EXPECT_FALSE(link->is_connected());
  EXPECT_EQ(code_of([&] { platform_->discover(300ms); }), "BLUETOOTH_UNAVAILABLE");
  EXPECT_EQ(code_of([&] { client()->connect(); }), "BLUETOOTH_UNAVAILABLE");
  // The link ended with the daemon, so there is nothing left to ask for, and the missing BlueZ
  // must not turn into an error.
  EXPECT_NO_THROW(link->disconnect(true));

  bluez_->start_daemon();
  settle();
  EXPECT_EQ(platform_->discover(300ms).size(), 1u);
  auto again = client();
  again->connect();
  EXPECT_TRUE(again->is_connected());
  // The bus itself stayed up, so the same connection serves before and after the daemon's return.
  EXPECT_EQ(buses_opened_, 1);
}

TEST_F(BluezTest, TheBusGoingAwayEndsTheLinkAndTheNextActionOpensANewOne) {
  bluez_->add_device(peripheral());
  auto link = client();
  link->connect();
  // Only the connection is lost. The fake BlueZ runs on and still holds the device as connected,
  // which is why the scan below finds nothing.
  bus_->lose();
  settle();
  EXPECT_FALSE(link->is_connected());
  EXPECT_NO_THROW(link->disconnect(true));
  EXPECT_EQ(platform_->discover(300ms).size(), 0u) << "the device is connected, so it does not advertise";
  // The first bus and the one that the scan opened in its place.
  EXPECT_EQ(buses_opened_, 2);
}

// ---- a request to end while a link's callbacks are released

// The host's output, met by a request to end the bridge whenever a writer
// of it is stopped: stop() has another thread ask, as the signal thread
// does, and gives the request 100 ms before it stops the writer. A stop run
// under a lock that a shutdown waker takes holds the request up there, and
// the request then holds up whatever next registers or drops a waker.
class SinkMetByARequestToEnd final : public host_link::LineSink {
 public:
  ~SinkMetByARequestToEnd() override {
    for (auto& asker : askers_) asker.join();
  }
  void write_line(std::string_view lines) override { lines_.write_line(lines); }
  bool write_line(std::string_view lines, const host_link::StopSignal& stop) override {
    return lines_.write_line(lines, stop);
  }
  void stop(host_link::StopSignal& stop) override {
    auto taken = std::make_shared<std::promise<void>>();
    auto answer = taken->get_future();
    {
      std::lock_guard lock(mutex_);
      askers_.emplace_back([taken] {
        host_link::request_shutdown();
        taken->set_value();
      });
    }
    (void)answer.wait_for(100ms);
    lines_.stop(stop);
  }

  brisolt::testing::RecordingSink lines_;

 private:
  std::mutex mutex_;
  std::vector<std::thread> askers_;
};

// In a death test's child: ends the child with status 3 unless the scope it
// guards is left within 10 s, so that a deadlock fails the test instead of
// hanging it.
class StuckChildEnds {
 public:
  StuckChildEnds()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          if (!left_.wait_for(lock, 10s, [&] { return done_; })) {
            std::fputs("stuck: the release or a request to end did not finish within 10 s\n", stderr);
            ::_exit(3);
          }
        }) {}
  ~StuckChildEnds() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    left_.notify_all();
    thread_.join();
  }
  StuckChildEnds(const StuckChildEnds&) = delete;
  StuckChildEnds& operator=(const StuckChildEnds&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is there
};

// After start_notify over the bus the link's callbacks hold the last
// reference to its event relay (whose stop and shutdown waker take locks of
// their own); through the socket, the link's reader stops its thread.
// However the channel lets the link go, on either path, a request to end
// that comes meanwhile is taken and the release ends. Each case in a child
// of its own: the request to end stays raised, and a stuck child must be
// ended.
TEST_F(BluezTest, ARequestToEndWhileTheChannelLetsItsLinkGoIsTakenAndTheReleaseEnds) {
  BRISOLT_THREADSAFE_DEATH_TEST();
  const auto request = [](const std::string& line) { return host_link::Request::parse(line); };
  const std::string connect = R"({"deviceId":")" + PERIPHERAL + R"("})";
  const std::vector<std::pair<std::string, std::function<void(BleChannel&)>>> releases = {
      {"disconnect_ble", [&](BleChannel& channel) { channel.disconnect_ble(request("{}")); }},
      {"a replacing connect_ble",
       [&](BleChannel& channel) {
         try {
           channel.connect_ble(request(connect));
         } catch (const std::exception&) {
           // The new link may be given up for the request to end; the old one is let go either way.
         }
       }},
      {"close", [](BleChannel& channel) { channel.close(); }},
      {"stop_notify", [&](BleChannel& channel) { channel.stop_notify(request(R"({"characteristicUuid":"2a37"})")); }},
  };
  for (const bool through_socket : {false, true}) {
    for (const auto& [name, release] : releases) {
      EXPECT_EXIT(
          {
            {
              const StuckChildEnds guard;
              auto device = peripheral();
              device.known = true;
              bluez_->add_device(device);
              if (!through_socket) bluez_->fail_after("AcquireNotify", 0, "org.bluez.Error.NotSupported");
              SinkMetByARequestToEnd sink;
              BleChannel channel(std::nullopt, sink, std::move(platform_));
              channel.connect_ble(request(connect));
              channel.start_notify(request(R"({"characteristicUuid":"2a37"})"));
              if (bluez_->notify_acquired(PERIPHERAL, MEASUREMENT) != through_socket) ::_exit(5);
              for (uint8_t value = 1; value <= 3; ++value) bluez_->notify(PERIPHERAL, MEASUREMENT, {value});
              if (sink.lines_.wait_for_lines(3).size() != 3) ::_exit(4);  // the notifications flow
              release(channel);
              host_link::request_shutdown();  // as a second signal would
            }
            ::_exit(0);
          },
          ::testing::ExitedWithCode(0), "")
          << name << (through_socket ? " (socket)" : " (bus)");
    }
  }
}

// The same below the channel: however a link's callbacks end (the bridge
// lets them go, or BlueZ, the device object or the bus goes away), the
// last reference to what they hold goes outside the session's lock.
TEST_F(BluezTest, ALinksCallbacksAreReleasedOutsideTheSessionsLockHoweverTheyEnd) {
  BRISOLT_THREADSAFE_DEATH_TEST();
  using End = std::function<void(std::unique_ptr<BleClient>&)>;
  const std::vector<std::pair<std::string, End>> ends = {
      {"disconnect", [](auto& link) { link->disconnect(true); }},
      {"the client destroyed", [](auto& link) { link.reset(); }},
      {"stop_notify", [](auto& link) { link->stop_notify(MEASUREMENT); }},
      {"start_notify again", [](auto& link) { link->start_notify(MEASUREMENT, [](std::span<const uint8_t>) {}); }},
      {"connect again", [](auto& link) { link->connect(); }},
      {"bluetoothd stops",
       [this](auto&) {
         bluez_->stop_daemon();
         settle();
       }},
      {"the device object removed",
       [this](auto&) {
         bluez_->remove_device(PERIPHERAL);
         settle();
       }},
      {"the bus lost",
       [this](auto&) {
         bus_->lose();
         settle();
       }},
  };
  for (const auto& [name, end] : ends) {
    EXPECT_EXIT(
        {
          {
            const StuckChildEnds guard;
            auto device = peripheral();
            device.known = true;
            bluez_->add_device(device);
            SinkMetByARequestToEnd sink;
            auto link = client();
            link->connect();
            {
              auto relay = std::make_shared<host_link::EventRelay>(sink);
              link->start_notify(MEASUREMENT, [relay](std::span<const uint8_t>) { relay->push("{\"n\":1}\n"); });
            }
            bluez_->notify(PERIPHERAL, MEASUREMENT, {1});
            if (sink.lines_.wait_for_lines(1).size() != 1) ::_exit(4);  // the relay writes
            end(link);
            host_link::request_shutdown();
            link.reset();
            platform_.reset();
          }
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

// ---- D-Bus errors in family words

TEST(BluezErrors, EachDbusErrorIsWordedWithTheFamilyOfItsKind) {
  struct Case {
    std::string name;
    bool bluez_present;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", true, "BLUETOOTH_UNAVAILABLE"},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", true, "BLUETOOTH_UNAVAILABLE"},
      {"org.bluez.Error.Failed", false, "BLUETOOTH_UNAVAILABLE"},
      {"org.freedesktop.DBus.Error.AccessDenied", true, "BLUETOOTH_PERMISSION_DENIED"},
      {"org.bluez.Error.NotAuthorized", true, "BLUETOOTH_PERMISSION_DENIED"},
      {"org.bluez.Error.NotReady", true, "BLUETOOTH_UNAVAILABLE"},
      {"org.freedesktop.DBus.Error.UnknownObject", true, "DEVICE_NOT_FOUND"},
      {"org.bluez.Error.DoesNotExist", true, "DEVICE_NOT_FOUND"},
      {"org.freedesktop.DBus.Error.NoReply", true, "NATIVE_IO_TIMEOUT"},
      {"org.freedesktop.DBus.Error.Timeout", true, "NATIVE_IO_TIMEOUT"},
      {"org.bluez.Error.Failed", true, "NATIVE_IO_ERROR"},
      {"org.bluez.Error.AuthenticationRejected", true, "NATIVE_IO_ERROR"},
  };
  for (const auto& c : cases) {
    const auto call = [&] { bluez::fail_call("write", sdbus::Error(c.name, "text"), c.bluez_present); };
    EXPECT_EQ(code_of(call), c.code) << c.name;
    EXPECT_NE(message_of(call).find("(" + c.name + ": text)."), std::string::npos) << message_of(call);
  }
  // A device name the host gave cannot choose the code.
  EXPECT_EQ(
      code_of([] { bluez::fail_call("connect to not found", sdbus::Error("org.bluez.Error.Failed", "x"), true); }),
      "NATIVE_IO_ERROR");
}

// The start-up probe asks the bus: BlueZ on it, or a bus that can start it.
TEST(BluezReachable, OnTheBusOrStartableByItElseNot) {
  auto bluez = std::make_shared<FakeBluez>();
  // The probe is given a way to open a bus, not an open one, so a failure to open can be tried as
  // well.
  const auto open = [&] { return std::make_unique<FakeBus>(bluez); };
  EXPECT_TRUE(bluez::bluez_reachable(open));
  bluez->stop_daemon();
  EXPECT_FALSE(bluez::bluez_reachable(open));
  // The daemon is still stopped; it is enough that the bus could start it on demand.
  bluez->activatable = true;
  EXPECT_TRUE(bluez::bluez_reachable(open));
  // With no bus at all the probe answers false and does not let the exception out.
  EXPECT_FALSE(bluez::bluez_reachable([]() -> std::unique_ptr<bluez::Bus> {
    throw sdbus::Error("org.freedesktop.DBus.Error.FileNotFound", "no system bus");
  }));
}

}  // namespace
}  // namespace brisolt::ble
