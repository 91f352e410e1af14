// The BLE channel's logic against the fake BLE layer: scan records and
// their order, the device cache, connect targets and time-outs, the field
// bounds, the client slot after failures, notification events, and when
// the link's relay ends. (Notification sockets: ble_notification_socket_test.)

#include "ble/ble_channel.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/ble_support.hpp"
#include "failure_of.hpp"
#include "fake_ble_platform.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/os_identity.hpp"
#include "recording_sink.hpp"

namespace brisolt::ble {
namespace {

using brisolt::testing::message_of;

using brisolt::testing::RecordingSink;
using host_link::Request;
using namespace std::chrono_literals;

// An empty key stands for the default path, so "A" gets the key /org/bluez/hci1/dev_A. A test that
// needs a particular handle, or a device without an address, passes its own key. The local name,
// service UUIDs and manufacturer ids stay as a new AdvertisedDevice has them.
AdvertisedDevice device(std::string address, std::optional<int> rssi, std::string key = "") {
  AdvertisedDevice d;
  d.handle.address = std::move(address);
  d.handle.key = key.empty() ? "/org/bluez/hci1/dev_" + d.handle.address : key;
  d.name = "dev " + d.handle.address;
  d.rssi = rssi;
  return d;
}

// Takes a string as its unit because a character of several UTF-8 bytes cannot be given to the
// std::string(count, char) constructor.
std::string repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// The raw pointer is taken before the platform moves into the channel, so a test can steer and
// inspect the fake while the channel owns it; fake_ is valid only as long as channel_ lives. sink_
// is declared before channel_ and so destroyed after it, which keeps the sink alive while the
// channel shuts down.
class BleChannelTest : public ::testing::Test {
 protected:
  explicit BleChannelTest(std::optional<std::string> import_error = std::nullopt) {
    auto platform = std::make_unique<FakeBlePlatform>();
    fake_ = platform.get();
    channel_ = std::make_unique<BleChannel>(std::move(import_error), sink_, std::move(platform));
  }

  // The reply goes through its text and back, so results compare as JSON values whatever the order
  // of their keys. A test about key order has to look at dump() itself.
  nlohmann::json scan(const std::string& request = "{}") {
    return nlohmann::json::parse(channel_->scan_ble(Request::parse(request)).dump());
  }
  std::string connect(const std::string& request) { return channel_->connect_ble(Request::parse(request)).dump(); }
  // Needs an earlier connect that got as far as making a link, since back() on an empty vector is
  // undefined. The shared pointer lets a test look at a link after the channel has dropped it.
  std::shared_ptr<FakeLink> last_link() { return fake_->links.back(); }

  RecordingSink sink_;
  FakeBlePlatform* fake_ = nullptr;  // owned by the channel
  std::unique_ptr<BleChannel> channel_;
};

// ---- scan_ble

TEST_F(BleChannelTest, ScanRecordsNameFallbacksAndManufacturerKeysAsDecimalText) {
  // One device for each step of the fallbacks: the device name wins over the local name, then the
  // local name is used, then the fixed text. An empty name counts like a missing one. The last
  // device has no address, so its key becomes the id.
  auto named = device("AA:00:00:00:00:01", -50);
  named.local_name = "advertised";
  named.service_uuids = {"0000180d-0000-1000-8000-00805f9b34fb", "0000180f-0000-1000-8000-00805f9b34fb"};
  named.manufacturer_ids = {76, 0, 65535};
  auto local_only = device("AA:00:00:00:00:02", -50);
  local_only.name = "";
  local_only.local_name = "caf\xc3\xa9";
  auto nameless = device("AA:00:00:00:00:03", -50);
  nameless.name.reset();
  nameless.local_name = "";
  auto no_address = device("", -50, "/org/bluez/hci1/dev_X");
  no_address.name.reset();
  fake_->devices = {named, local_only, nameless, no_address};

  EXPECT_EQ(scan(), nlohmann::json::parse(R"({"devices":[
    {"id":"AA:00:00:00:00:01","name":"dev AA:00:00:00:00:01","rssi":-50,
     "serviceUuids":["0000180d-0000-1000-8000-00805f9b34fb","0000180f-0000-1000-8000-00805f9b34fb"],
     "manufacturerDataKeys":["76","0","65535"]},
    {"id":"AA:00:00:00:00:02","name":"café","rssi":-50,"serviceUuids":[],"manufacturerDataKeys":[]},
    {"id":"AA:00:00:00:00:03","name":"Unnamed BLE device","rssi":-50,"serviceUuids":[],"manufacturerDataKeys":[]},
    {"id":"/org/bluez/hci1/dev_X","name":"Unnamed BLE device","rssi":-50,"serviceUuids":[],
     "manufacturerDataKeys":[]}]})"));
  // Keys stand in the fixed order.
  const auto text = channel_->scan_ble(Request::object()).dump();
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(text.rfind(R"({"devices":[{"id":"AA:00:00:00:00:01","name":"dev AA:00:00:00:00:01","rssi")", 0), 0u);
  EXPECT_NE(text.find(R"("rssi":-50,"serviceUuids":[)"), std::string::npos);
}

TEST_F(BleChannelTest, ScanSortsByRssiWithNullAsMinus999AndKeepsDiscoveryOrderOnTies) {
  // A and E have no RSSI and sort as -999, level with C, so these three keep their discovery order
  // A, C, E. G at -998 must still come before them, and B and F tie at -40 at the front.
  fake_->devices = {device("A", std::nullopt), device("B", -40), device("C", -999), device("D", -80),
                    device("E", std::nullopt), device("F", -40), device("G", -998)};
  const auto result = scan();
  std::vector<std::string> ids;
  for (const auto& record : result["devices"]) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "F", "D", "G", "A", "C", "E"}));
  // Index 4 is A: -999 serves the sorting only, and the record still reports null.
  EXPECT_TRUE(scan()["devices"][4]["rssi"].is_null());
}

// The bounds are 1 and 15 seconds: 0.2 becomes 1000 ms and 40 becomes 15000 ms. Numeric text is
// read as a number, so "2.5" gives 2500 ms, and true gives 1000 ms.
TEST_F(BleChannelTest, ScanTimeIsClampedAndDefaultsToFiveSeconds) {
  scan(R"({"timeoutSeconds":0.2})");
  scan(R"({"timeoutSeconds":40})");
  scan(R"({})");
  scan(R"({"timeoutSeconds":"2.5"})");
  scan(R"({"timeoutSeconds":true})");
  EXPECT_EQ(fake_->discover_durations,
            (std::vector<std::chrono::milliseconds>{1000ms, 15000ms, 5000ms, 2500ms, 1000ms}));
  // A field that is present but null fails, while an absent one takes the default.
  EXPECT_NE(message_of([&] { scan(R"({"timeoutSeconds":null})"); }), "");
  EXPECT_NE(message_of([&] { scan(R"({"timeoutSeconds":"soon"})"); }), "");
  EXPECT_EQ(fake_->discover_durations.size(), 5u) << "a field that is not a number scans nothing";
}

TEST_F(BleChannelTest, CacheIsReplacedOnlyByASuccessfulScan) {
  // Two records share the id AA. The reply lists all three, but the cache is keyed by id and ends
  // with two entries, where AA holds the handle of the second record.
  fake_->devices = {device("AA", -10, "/first/AA"), device("BB", -20), device("AA", -30, "/second/AA")};
  const auto first = scan();
  EXPECT_EQ(first["devices"].size(), 3u) << "both records with one id stay in the list";
  ASSERT_EQ(channel_->ble_devices().size(), 2u);
  EXPECT_EQ(channel_->ble_devices().at("AA").key, "/second/AA") << "a later device replaces the earlier handle";

  fake_->discover_failure = "Bluetooth adapter hci1 is powered off.";
  const auto failure = message_of([&] { scan(); });
  EXPECT_EQ(failure, "Bluetooth adapter hci1 is powered off.");
  EXPECT_EQ(host_link::error_code(failure), "BLUETOOTH_UNAVAILABLE");
  EXPECT_EQ(channel_->ble_devices().size(), 2u) << "a failed scan leaves the cache";

  fake_->discover_failure.reset();
  fake_->devices = {device("CC", -10)};
  scan();
  ASSERT_EQ(channel_->ble_devices().size(), 1u);
  EXPECT_EQ(channel_->ble_devices().count("CC"), 1u);

  // Finding nothing is a success too, so it empties the cache, unlike the failed scan above.
  fake_->devices.clear();
  EXPECT_EQ(scan(), nlohmann::json::parse(R"({"devices":[]})"));
  EXPECT_TRUE(channel_->ble_devices().empty());

  // The first disconnect runs with no link and must not throw; the one after the connect drops a
  // real link.
  channel_->disconnect_ble(Request::object());
  fake_->devices = {device("DD", -10)};
  scan();
  connect(R"({"deviceId":"DD"})");
  channel_->disconnect_ble(Request::object());
  EXPECT_EQ(channel_->ble_devices().count("DD"), 1u) << "a disconnect keeps the cache";
}

// ---- connect_ble

TEST_F(BleChannelTest, ConnectUsesTheCachedDeviceElseTheIdAsAnAddress) {
  // The key reaches the layer only through the cache, so finding it in the link's target proves
  // that the scanned handle was used and not just the address.
  fake_->devices = {device("AA:BB:CC:DD:EE:01", -10, "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01")};
  scan();
  connect(R"({"deviceId":"AA:BB:CC:DD:EE:01"})");
  ASSERT_TRUE(last_link()->target.device);
  EXPECT_EQ(last_link()->target.device->key, "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01");
  EXPECT_EQ(last_link()->target.address, "AA:BB:CC:DD:EE:01");

  connect(R"({"deviceId":"11:22:33:44:55:66"})");
  EXPECT_FALSE(last_link()->target.device) << "an address never scanned is tried as it is";
  EXPECT_EQ(last_link()->target.address, "11:22:33:44:55:66");
  EXPECT_TRUE(fake_->links[0]->disconnected) << "a connect first drops the previous link";
}

// Without a field the time-out is 20 seconds; given values are held between 2 and 60 seconds. The
// pair flag goes by truthiness: the text "false" is not empty and so counts as true, while 0
// counts as false.
TEST_F(BleChannelTest, ConnectTimeOutIsClampedAndPairIsAFlag) {
  struct Case {
    std::string request;
    std::chrono::milliseconds timeout;
    bool pair;
  };
  const std::vector<Case> cases = {
      {R"({"deviceId":"X"})", 20000ms, false},
      {R"({"deviceId":"X","timeoutSeconds":1})", 2000ms, false},
      {R"({"deviceId":"X","timeoutSeconds":600,"pair":true})", 60000ms, true},
      {R"({"deviceId":"X","timeoutSeconds":7.5,"pair":"false"})", 7500ms, true},
      {R"({"deviceId":"X","pair":0})", 20000ms, false},
      {R"({"deviceId":12})", 20000ms, false},
  };
  for (const auto& c : cases) {
    connect(c.request);
    EXPECT_EQ(last_link()->timeout, c.timeout) << c.request;
    EXPECT_EQ(last_link()->pair, c.pair) << c.request;
  }
  // Relies on the numeric deviceId being the last case: the number 12 is taken as the text "12".
  EXPECT_EQ(last_link()->target.address, "12");
}

TEST_F(BleChannelTest, ConnectReturnsTheServiceMap) {
  ServiceInfo heart;
  heart.uuid = "0000180d-0000-1000-8000-00805f9b34fb";
  heart.handle = 10;
  // One characteristic has a write size and the other none, which must show as null and not be
  // left out. The reply is compared as text, so the order of its fields is checked as well.
  heart.characteristics = {
      {"00002a37-0000-1000-8000-00805f9b34fb", 11, {"notify"}, 244},
      {"00002a39-0000-1000-8000-00805f9b34fb", 14, {"write", "write-without-response"}, std::nullopt}};
  fake_->next_services = {heart};
  EXPECT_EQ(connect(R"({"deviceId":"AA"})"),
            R"({"connected":true,"services":[{"uuid":"0000180d-0000-1000-8000-00805f9b34fb","handle":10,)"
            R"("characteristics":[{"uuid":"00002a37-0000-1000-8000-00805f9b34fb","handle":11,)"
            R"("properties":["notify"],"maximumWriteSize":244},)"
            R"({"uuid":"00002a39-0000-1000-8000-00805f9b34fb","handle":14,)"
            R"("properties":["write","write-without-response"],"maximumWriteSize":null}]}]})");
}

TEST_F(BleChannelTest, DeviceIdBoundsAreCheckedAfterThePreviousLinkIsDropped) {
  connect(R"({"deviceId":"AA"})");
  // A missing id, an empty one and one of 257 characters, one past the limit, all get the same
  // message.
  const std::vector<std::string> refused = {R"({})", R"({"deviceId":""})",
                                            R"({"deviceId":")" + std::string(257, 'd') + "\"}"};
  for (const auto& request : refused) {
    // Counted before each refused request, because a link made in spite of the refusal would raise
    // it.
    const size_t links = fake_->links.size();
    EXPECT_EQ(message_of([&] { connect(request); }), DEVICE_ID_REQUIRED) << request;
    EXPECT_EQ(fake_->links.size(), links) << "nothing is attempted";
  }
  EXPECT_TRUE(fake_->links[0]->disconnected);
  // The request has no characteristicUuid either, yet the answer is NOT_CONNECTED: the link is
  // checked before the fields.
  EXPECT_EQ(message_of([&] { channel_->write_ble(Request{{"data", "AA=="}}); }), NOT_CONNECTED);

  // Both ids are exactly at the limit of 256. The second shows that characters are counted and not
  // bytes. With the first connect to AA that makes three links.
  connect(R"({"deviceId":")" + std::string(256, 'd') + "\"}");
  connect(R"({"deviceId":")" + repeat("\xc3\xa9", 256) + "\"}");  // 256 code points, 512 bytes
  EXPECT_EQ(fake_->links.size(), 3u);
}

TEST_F(BleChannelTest, FailedConnectKeepsAnUnconnectedClientUntilReleased) {
  // The fake keeps this failure until the test resets it, which is why it can still be read for
  // the comparison after the connect has thrown.
  fake_->next_connect_failure = "BLE device 11:22:33:44:55:66 was not found within 2 seconds.";
  const auto failure = message_of([&] { connect(R"({"deviceId":"11:22:33:44:55:66","timeoutSeconds":2})"); });
  EXPECT_EQ(failure, *fake_->next_connect_failure);
  EXPECT_EQ(host_link::error_code(failure), "DEVICE_NOT_FOUND");
  // Held here because the next connect adds a link and last_link() would then return that one.
  const auto failed = last_link();

  EXPECT_EQ(message_of([&] { channel_->start_notify(Request{{"characteristicUuid", "2a37"}}); }), NOT_CONNECTED);
  EXPECT_EQ(message_of([&] {
              channel_->write_ble(Request{{"characteristicUuid", "2a39"}, {"data", "AQ=="}});
            }),
            NOT_CONNECTED);
  // Stopping is answered as done even though the client never connected, while start_notify and
  // write_ble refuse.
  EXPECT_EQ(channel_->stop_notify(Request{{"characteristicUuid", "2a37"}}).dump(), R"({"notifying":false})");
  EXPECT_TRUE(failed->stopped.empty()) << "an unconnected client is not asked to unsubscribe";
  EXPECT_FALSE(failed->disconnected);

  // The next connect releases it.
  fake_->next_connect_failure.reset();
  connect(R"({"deviceId":"AA"})");
  EXPECT_TRUE(failed->disconnected);

  // And so does a disconnect.
  fake_->next_connect_failure = "BLE connect to AA failed: timeout after 2 seconds.";
  EXPECT_EQ(host_link::error_code(message_of([&] { connect(R"({"deviceId":"AA"})"); })), "NATIVE_IO_TIMEOUT");
  EXPECT_EQ(channel_->disconnect_ble(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_TRUE(last_link()->disconnected);
}

TEST_F(BleChannelTest, DisconnectClearsTheSlotEvenWhenTheLayerFails) {
  connect(R"({"deviceId":"AA"})");
  // The caller learns of the layer's failure, but the slot is emptied all the same. The write
  // therefore finds no link, and the second disconnect succeeds because it has nothing left to
  // drop; a kept link would fail again with the same message.
  last_link()->disconnect_failure = "BLE disconnect failed: BlueZ is not available on the system bus.";
  EXPECT_EQ(message_of([&] { channel_->disconnect_ble(Request::object()); }), *last_link()->disconnect_failure);
  EXPECT_EQ(message_of([&] { channel_->write_ble(Request{{"data", "AA=="}}); }), NOT_CONNECTED);
  EXPECT_EQ(channel_->disconnect_ble(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(fake_->links.size(), 1u);
}

// awaited_disconnect on the fake link tells whether the channel waited for the link to be down.
// disconnect_ble and a replacing connect wait, while close() does not, so a shutdown is not held
// up by a slow disconnect.
TEST_F(BleChannelTest, OnlyShutdownLeavesWithoutWaitingForTheLinkToGoDown) {
  connect(R"({"deviceId":"AA"})");
  channel_->disconnect_ble(Request::object());
  EXPECT_TRUE(last_link()->disconnected);
  EXPECT_TRUE(last_link()->awaited_disconnect) << "disconnect_ble answers once the link is down";

  connect(R"({"deviceId":"BB"})");
  const auto replaced = last_link();
  connect(R"({"deviceId":"CC"})");
  EXPECT_TRUE(replaced->awaited_disconnect) << "a replaced link is down before the new connect";

  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  const auto link = last_link();
  channel_->close();
  EXPECT_TRUE(link->disconnected);
  EXPECT_FALSE(link->awaited_disconnect);
  // Sealed once close() has returned, so an event written from here on shows in late(). The
  // ASSERT_TRUE on notify matters: if the notification were not delivered to the callback, the
  // silence would prove nothing.
  sink_.seal();
  ASSERT_TRUE(link->notify("2a37", {1, 2, 3}));
  EXPECT_FALSE(sink_.late()) << "no event after the shutdown";
  EXPECT_EQ(message_of([&] { channel_->write_ble(Request{{"data", "AA=="}}); }), NOT_CONNECTED);
}

TEST_F(BleChannelTest, ConnectFailsWithTheFailureOfDroppingThePreviousLink) {
  connect(R"({"deviceId":"AA"})");
  const auto previous = last_link();
  previous->disconnect_failure = "BLE disconnect failed (org.bluez.Error.Failed: Input/output error).";
  // The message is that of the old link's disconnect, not of the connect to BB. The old link has
  // left the slot even so, which is why start_notify then finds no connection and the next
  // disconnect succeeds.
  EXPECT_EQ(message_of([&] { connect(R"({"deviceId":"BB"})"); }), *previous->disconnect_failure);
  EXPECT_EQ(fake_->links.size(), 1u) << "nothing new is attempted";
  EXPECT_EQ(message_of([&] { channel_->start_notify(Request{{"characteristicUuid", "2a37"}}); }), NOT_CONNECTED);
  EXPECT_EQ(channel_->disconnect_ble(Request::object()).dump(), R"({"disconnected":true})");
}

// ---- notifications

TEST_F(BleChannelTest, NotificationsBecomeDataEventsInOrder) {
  connect(R"({"deviceId":"AA"})");
  EXPECT_EQ(channel_->start_notify(Request{{"characteristicUuid", "00002a37-0000-1000-8000-00805f9b34fb"}}).dump(),
            R"({"notifying":true,"characteristicUuid":"00002a37-0000-1000-8000-00805f9b34fb"})");
  channel_->start_notify(Request{{"characteristicUuid", "2a38"}});
  const auto link = last_link();
  ASSERT_TRUE(link->notify("00002a37-0000-1000-8000-00805f9b34fb", {0x06, 0x48}));
  ASSERT_TRUE(link->notify("2a38", {0x06, 0x48}));
  ASSERT_TRUE(link->notify("2a38", {0xff}));
  // The bytes 06 48 split into 000001 100100 1000 plus two zero bits, that is 1, 36 and 32, or
  // "Bkg=". An event does not name its characteristic, so the same bytes from two characteristics
  // give identical lines.
  EXPECT_EQ(sink_.wait_for_lines(3), (std::vector<std::string>{R"({"event":"data","channel":"ble","data":"Bkg="})"
                                                               "\n",
                                                               R"({"event":"data","channel":"ble","data":"Bkg="})"
                                                               "\n",
                                                               R"({"event":"data","channel":"ble","data":"/w=="})"
                                                               "\n"}));
}

TEST_F(BleChannelTest, NoEventFollowsTheDisconnect) {
  connect(R"({"deviceId":"AA"})");
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  const auto link = last_link();
  channel_->disconnect_ble(Request::object());
  // Sealing comes after disconnect_ble has returned: events written before that are allowed, later
  // ones are not.
  sink_.seal();
  // The fake keeps the callback, as a notification already under way would.
  ASSERT_TRUE(link->notify("2a37", {1, 2, 3}));
  EXPECT_FALSE(sink_.late());

  // The same for a link replaced by a new connect.
  connect(R"({"deviceId":"BB"})");
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  const auto replaced = last_link();
  connect(R"({"deviceId":"CC"})");
  ASSERT_TRUE(replaced->notify("2a37", {1}));
  EXPECT_FALSE(sink_.late());
}

// The layer's thread hands a notification over and goes on, also while the
// host reads nothing: it answers the request thread's calls too. The events
// come out in order once the host reads, and none after the disconnect.
TEST_F(BleChannelTest, AHostThatDoesNotReadNeverHoldsTheLayersThread) {
  connect(R"({"deviceId":"AA"})");
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  const auto link = last_link();
  sink_.hold();
  // Notifies from a thread of its own, as the layer would, so that the wait below can tell a
  // blocked hand-over from a finished one while the sink holds its writer.
  auto notified = std::async(std::launch::async, [&] {
    for (uint8_t i = 0; i < 3; ++i) link->notify("2a37", {i});
  });
  ASSERT_EQ(notified.wait_for(5s), std::future_status::ready) << "the layer's thread waits on the host";
  // Waits until a write is really stuck in the sink; releasing earlier could let the events
  // through without the held state ever having occurred.
  ASSERT_TRUE(sink_.wait_for_held_writer());
  sink_.release();
  EXPECT_EQ(sink_.wait_for_bytes(3, 5s, "ble"), (std::vector<uint8_t>{0, 1, 2}));

  // Byte 3 is stuck in the held write when the disconnect starts. release() comes only after the
  // disconnect has returned, so the disconnect cannot count on that write finishing. Neither byte
  // 3 nor byte 4 may appear once the sink is sealed.
  sink_.hold();
  ASSERT_TRUE(link->notify("2a37", {3}));
  ASSERT_TRUE(sink_.wait_for_held_writer());
  auto dropped = std::async(std::launch::async, [&] { channel_->disconnect_ble(Request::object()); });
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready) << "the disconnect waits on the host";
  sink_.seal();
  sink_.release();
  ASSERT_TRUE(link->notify("2a37", {4}));
  EXPECT_FALSE(sink_.late());
}

// The host's output, counting the stops of its writers and those that came
// while the watched link's layer was letting the link's callbacks go.
class StopCountingSink final : public host_link::LineSink {
 public:
  void write_line(std::string_view lines) override { lines_.write_line(lines); }
  bool write_line(std::string_view lines, const host_link::StopSignal& stop) override {
    return lines_.write_line(lines, stop);
  }
  // Checks the releasing flag before passing the stop on, so the count shows the state of the
  // layer at the moment the stop arrived.
  void stop(host_link::StopSignal& stop) override {
    ++stops;
    if (watched && watched->releasing) ++stops_while_releasing;
    lines_.stop(stop);
  }

  // Empty until the test has connected, because the link does not exist before that; stops are
  // counted without it, but none can count as made while releasing.
  std::shared_ptr<FakeLink> watched;
  // Atomic, so that stops from more than one thread are counted correctly.
  std::atomic<int> stops{0}, stops_while_releasing{0};

 private:
  RecordingSink lines_;
};

// A layer may let a link's callbacks go under a lock of its own as it
// disconnects. The link's relay, whose end takes locks of its own (it joins
// its thread and drops its shutdown waker), ends only once that is over,
// however the channel lets the link go.
TEST(BleChannelRelease, TheLinksRelayEndsOnlyOnceTheLayerHasLetTheCallbacksGo) {
  // The three ways a channel lets a link go. A new one belongs in this list, so that it is held to
  // the same order.
  const std::vector<std::pair<std::string, std::function<void(BleChannel&)>>> releases = {
      {"disconnect_ble", [](BleChannel& channel) { channel.disconnect_ble(Request::object()); }},
      {"a replacing connect_ble",
       [](BleChannel& channel) {
         channel.connect_ble(Request{{"deviceId", "BB"}});
       }},
      {"close", [](BleChannel& channel) { channel.close(); }},
  };
  for (const auto& [name, release] : releases) {
    // Each way gets its own sink, fake and channel, so the counts start at zero. The sink is
    // declared before the channel and outlives it.
    StopCountingSink sink;
    auto platform = std::make_unique<FakeBlePlatform>();
    FakeBlePlatform& fake = *platform;
    BleChannel channel(std::nullopt, sink, std::move(platform));
    channel.connect_ble(Request{{"deviceId", "AA"}});
    channel.start_notify(Request{{"characteristicUuid", "2a37"}});
    sink.watched = fake.links.back();
    // Makes the fake drop its subscriptions during the disconnect, which the empty list below
    // confirms.
    sink.watched->releases_callbacks = true;
    release(channel);
    EXPECT_TRUE(sink.watched->subscriptions.empty()) << name;
    // Without at least one stop, the zero in the next check would hold even if no relay had ended.
    EXPECT_GE(sink.stops, 1) << name;
    EXPECT_EQ(sink.stops_while_releasing, 0) << name << ": the relay ended while the layer held its lock";
  }
}

// stop_notify answers after the events of the notifications that came
// before it, so that its answer is the stream's end.
TEST_F(BleChannelTest, StopNotifyAnswersAfterTheEventsBeforeIt) {
  connect(R"({"deviceId":"AA"})");
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  const auto link = last_link();
  // Holding the writer keeps both events unwritten, so stop_notify must still be waiting when it
  // is looked at. It runs on another thread because this one has to release the sink.
  sink_.hold();
  ASSERT_TRUE(link->notify("2a37", {1}));
  ASSERT_TRUE(link->notify("2a37", {2}));
  ASSERT_TRUE(sink_.wait_for_held_writer());
  auto stopped = std::async(std::launch::async, [&] {
    channel_->stop_notify(Request{{"characteristicUuid", "2a37"}});
  });
  // Here the time-out is the expected result, so a passing run spends the whole 200 ms.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "answered before its events were written";
  sink_.release();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // Reads the bytes without waiting for them: once stop_notify has answered, both events must
  // already be written.
  EXPECT_EQ(sink_.event_bytes("ble"), (std::vector<uint8_t>{1, 2}));
}

// The notification runs the channel's callback on the layer's own thread, where an exception would
// unwind through code that does not expect it. A failed output must therefore end inside the
// channel.
TEST_F(BleChannelTest, ANotificationWhenTheOutputIsGoneDoesNotThrowIntoTheLayer) {
  connect(R"({"deviceId":"AA"})");
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  sink_.fail_writes();
  EXPECT_NO_THROW(last_link()->notify("2a37", {1}));
}

TEST_F(BleChannelTest, StartNotifyChecksTheLinkThenTheUuidBounds) {
  EXPECT_EQ(message_of([&] { channel_->start_notify(Request{{"characteristicUuid", "2a37"}}); }), NOT_CONNECTED);
  connect(R"({"deviceId":"AA"})");
  // Lengths 0 and 129 are refused and 128 is accepted below, so the bounds are 1 to 128. A missing
  // field is treated like an empty one.
  for (const auto& uuid : {std::string(), std::string(129, 'u')}) {
    EXPECT_EQ(message_of([&] { channel_->start_notify(Request{{"characteristicUuid", uuid}}); }), NOTIFY_UUID_REQUIRED);
  }
  EXPECT_EQ(message_of([&] { channel_->start_notify(Request::object()); }), NOTIFY_UUID_REQUIRED);
  channel_->start_notify(Request{{"characteristicUuid", std::string(128, 'u')}});
  // From here on the fake refuses subscriptions, and its message must reach the caller unchanged.
  last_link()->notify_failure =
      "BLE notification subscription failed (org.bluez.Error.NotSupported: Operation is not supported).";
  EXPECT_EQ(message_of([&] {
              channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
            }),
            *last_link()->notify_failure);
}

TEST_F(BleChannelTest, StopNotifyNeverFails) {
  const std::string stopped = R"({"notifying":false})";
  EXPECT_EQ(channel_->stop_notify(Request{{"characteristicUuid", "2a37"}}).dump(), stopped) << "no link";
  connect(R"({"deviceId":"AA"})");
  EXPECT_EQ(channel_->stop_notify(Request::object()).dump(), stopped);
  EXPECT_EQ(channel_->stop_notify(Request{{"characteristicUuid", ""}}).dump(), stopped);
  EXPECT_TRUE(last_link()->stopped.empty()) << "an empty UUID is not passed on";
  // An object in place of the text gives the normal answer as well. It is not passed on either:
  // the list at the end holds 2a99 alone.
  EXPECT_EQ(channel_->stop_notify(Request::parse(R"({"characteristicUuid":{"a":1}})")).dump(), stopped);
  // This call does reach the layer, as the recorded 2a99 shows, and the layer's failure is
  // swallowed.
  last_link()->notify_failure = "BLE characteristic 2a99 was not found on the device.";
  EXPECT_EQ(channel_->stop_notify(Request{{"characteristicUuid", "2a99"}}).dump(), stopped);
  EXPECT_EQ(last_link()->stopped, (std::vector<std::string>{"2a99"}));
}

// ---- write_ble

TEST_F(BleChannelTest, WriteBoundsTheDecodedBytesAndPassesTheWriteType) {
  EXPECT_EQ(message_of([&] {
              channel_->write_ble(Request{{"characteristicUuid", "2a39"}, {"data", "AQ=="}});
            }),
            NOT_CONNECTED);
  connect(R"({"deviceId":"AA"})");
  const auto link = last_link();
  // The limit of 4096 applies to the decoded bytes; their base64 text is longer, at 5464
  // characters, and must still be accepted.
  const std::vector<uint8_t> largest(4096, 0x5a);
  EXPECT_EQ(channel_
                ->write_ble(Request{
                    {"characteristicUuid", "2a39"}, {"data", host_link::encode_base64(largest)}, {"response", true}})
                .dump(),
            R"({"written":4096})");
  EXPECT_EQ(channel_->write_ble(Request{{"characteristicUuid", "2a39"}, {"data", "AQI="}}).dump(), R"({"written":2})");
  for (const auto& data : {host_link::encode_base64(std::vector<uint8_t>(4097, 1)), std::string()}) {
    EXPECT_EQ(message_of([&] {
                channel_->write_ble(Request{{"characteristicUuid", "2a39"}, {"data", data}});
              }),
              WRITE_BOUND);
  }
  // Missing data counts as empty data and so falls under the same bound, whereas malformed base64
  // in the next check fails with a message of its own that is not pinned here.
  EXPECT_EQ(message_of([&] { channel_->write_ble(Request{{"characteristicUuid", "2a39"}}); }), WRITE_BOUND);
  EXPECT_NE(message_of([&] { channel_->write_ble(Request{{"characteristicUuid", "2a39"}, {"data", "AQ=\n"}}); }), "");
  // Unlike start_notify, write_ble does not check the UUID itself, so the empty one goes through
  // to the layer and comes back as a device failure.
  EXPECT_EQ(host_link::error_code(message_of([&] {
              channel_->write_ble(Request{{"characteristicUuid", ""}, {"data", "AQ=="}});
            })),
            "DEVICE_NOT_FOUND")
      << "an empty UUID fails in the layer";
  // Just the two accepted writes are recorded. The second left out the response field, so it must
  // go out as a write without response.
  ASSERT_EQ(link->writes.size(), 2u);
  EXPECT_EQ(link->writes[0].bytes, largest);
  EXPECT_TRUE(link->writes[0].with_response);
  EXPECT_EQ(link->writes[1].bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(link->writes[1].with_response);
}

// ---- status

TEST_F(BleChannelTest, StatusGivesTheLayersReasonWhileTheSupportIsThere) {
  // Fills a new reply on each call, so the second status cannot carry anything over from the
  // first.
  const auto status = [&] {
    host_link::Reply reply = host_link::Reply::object();
    channel_->report_status(reply, host_link::OsIdentity{"windows", "10.0.19045"});
    return reply["ble"].dump();
  };
  EXPECT_EQ(status(), R"({"available":true,"error":null})");
  fake_->unavailable_reason = "Bluetooth adapter is powered off: its radio is off.";
  EXPECT_EQ(status(), R"({"available":false,"error":"Bluetooth adapter is powered off: its radio is off."})");
  // The actions are not refused for it: the radio may be on by the next scan.
  fake_->unavailable_reason.reset();
  EXPECT_EQ(scan()["devices"].size(), 0u);
}

// ---- missing support

class BleWithoutSupportTest : public BleChannelTest {
 protected:
  // Hands the channel an import error, which marks the BLE support as missing. The fake platform
  // is still there, so a test can see whether the channel calls it.
  BleWithoutSupportTest() : BleChannelTest(std::string(BLE_SUPPORT_MISSING)) {}
};

TEST_F(BleWithoutSupportTest, ScanAndConnectFailWithTheSupportMissingMessage) {
  for (const auto& action :
       std::vector<std::function<void()>>{[&] { scan(); }, [&] { connect(R"({"deviceId":"AA"})"); }}) {
    const auto failure = message_of(action);
    EXPECT_EQ(failure, BLE_SUPPORT_MISSING);
    EXPECT_EQ(host_link::error_code(failure), "NATIVE_IO_ERROR");
  }
  // Neither action got as far as the layer. Disconnecting and stopping still succeed, since there
  // is no link that they would need the support for.
  EXPECT_TRUE(fake_->discover_durations.empty());
  EXPECT_TRUE(fake_->links.empty());
  EXPECT_EQ(channel_->disconnect_ble(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(channel_->stop_notify(Request::object()).dump(), R"({"notifying":false})");
}

TEST_F(BleWithoutSupportTest, StatusGivesTheSupportMissingTextBeforeTheLayersReason) {
  // Both reasons are set at once, because only then does the reply show which one takes
  // precedence.
  fake_->unavailable_reason = "Bluetooth adapter is not available: Windows reports none.";
  host_link::Reply reply = host_link::Reply::object();
  channel_->report_status(reply, host_link::OsIdentity{"windows", "10.0.19045"});
  EXPECT_EQ(reply["ble"]["error"], std::string(BLE_SUPPORT_MISSING));
}

}  // namespace
}  // namespace brisolt::ble
