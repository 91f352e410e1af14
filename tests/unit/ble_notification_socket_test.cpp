// The BLE channel with a layer that hands over notification sockets, as
// BlueZ's AcquireNotify does (the BlueZ side of it is in bluez_test): the
// socket asked for first, one reader per characteristic in every form of
// its UUID, stop_notify closing it, and the reader's batches. POSIX only:
// the Windows layer has no sockets.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/ble_channel.hpp"
#include "fake_ble_platform.hpp"
#include "fake_notification_sockets.hpp"
#include "recording_sink.hpp"

namespace brisolt::ble {
namespace {

using brisolt::testing::RecordingSink;
using host_link::Request;
using namespace std::chrono_literals;

const std::string MEASUREMENT_EVENT = R"({"event":"data","channel":"ble","data":"Bkg="})"
                                      "\n";

class BleNotificationSocketTest : public ::testing::Test {
 protected:
  BleNotificationSocketTest() {
    auto platform = std::make_unique<FakeBlePlatform>();
    fake_ = platform.get();
    fake_->next_grant_socket = sockets_.granter();
    channel_ = std::make_unique<BleChannel>(std::nullopt, sink_, std::move(platform));
    channel_->connect_ble(Request{{"deviceId", "AA"}});
  }
  std::shared_ptr<FakeLink> last_link() { return fake_->links.back(); }

  FakeNotificationSockets sockets_;  // outlives the channel and its links
  RecordingSink sink_;
  FakeBlePlatform* fake_ = nullptr;  // owned by the channel
  std::unique_ptr<BleChannel> channel_;
};

// A characteristic read through its socket stays so, whatever form of its
// UUID comes next, until stop_notify closes the socket; a layer without
// sockets gets the callback.
TEST_F(BleNotificationSocketTest, TheSocketComesFirstAndServesTheCharacteristicInEveryFormOfItsUuid) {
  const auto link = last_link();
  EXPECT_EQ(channel_->start_notify(Request{{"characteristicUuid", "2a37"}}).dump(),
            R"({"notifying":true,"characteristicUuid":"2a37"})");
  EXPECT_EQ(channel_->start_notify(Request{{"characteristicUuid", "00002A37"}}).dump(),
            R"({"notifying":true,"characteristicUuid":"00002A37"})");
  EXPECT_EQ(link->acquired, std::vector<std::string>{"2a37"});
  EXPECT_TRUE(link->subscriptions.empty()) << "no callback beside the socket";
  ASSERT_TRUE(sockets_.send("2a37", {0x06, 0x48}));
  EXPECT_EQ(sink_.wait_for_lines(1), std::vector<std::string>{MEASUREMENT_EVENT});
  EXPECT_EQ(channel_->stop_notify(Request{{"characteristicUuid", "00002a37-0000-1000-8000-00805f9b34fb"}}).dump(),
            R"({"notifying":false})");
  EXPECT_TRUE(sockets_.closed_by_channel("2a37"));
  EXPECT_TRUE(link->stopped.empty()) << "the closed socket is the unsubscribe";

  fake_->next_grant_socket = nullptr;
  channel_->connect_ble(Request{{"deviceId", "BB"}});
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  EXPECT_EQ(last_link()->acquired, std::vector<std::string>{"2a37"});
  ASSERT_TRUE(last_link()->notify("2a37", {0x06, 0x48}));
  EXPECT_EQ(sink_.wait_for_lines(2).back(), MEASUREMENT_EVENT) << "the same line through the callback";
}

// A reader takes every value waiting in the socket at once and writes
// their lines with one write.
TEST_F(BleNotificationSocketTest, ValuesWaitingInTheSocketGoOutWithOneWrite) {
  channel_->start_notify(Request{{"characteristicUuid", "2a37"}});
  sink_.hold();
  ASSERT_TRUE(sockets_.send("2a37", {0}));
  ASSERT_TRUE(sink_.wait_for_held_writer());
  for (uint8_t value = 1; value < 10; ++value) ASSERT_TRUE(sockets_.send("2a37", {value}));
  sink_.release();
  EXPECT_EQ(sink_.wait_for_bytes(10, 5s, "ble"), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sink_.lines_per_write(), (std::vector<size_t>{1, 9}));
}

}  // namespace
}  // namespace brisolt::ble
