// The event relay between a platform layer's thread and the host: lines
// come out in order, a push waits only while the relay is full, and stop()
// lets every waiter go and drops what was queued.

#include "host_link/transport/event_relay.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.hpp"

namespace brisolt::host_link {
namespace {

using brisolt::testing::RecordingSink;
using namespace std::chrono_literals;

TEST(EventRelay, LinesComeOutInOrderAndDrainWaitsForThem) {
  RecordingSink sink;
  EventRelay relay(sink);
  sink.hold();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(relay.push("{\"n\":" + std::to_string(i) + "}\n"));
  auto drained = std::async(std::launch::async, [&] { relay.drain(); });
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout) << "drained before the host read";
  sink.release();
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "{\"n\":" + std::to_string(i) + "}\n");
}

TEST(EventRelay, AFullRelayHoldsThePusherUntilStoppedAndDropsWhatWaits) {
  RecordingSink sink;
  EventRelay relay(sink, 16);
  sink.hold();
  ASSERT_TRUE(relay.push("{\"n\":0}\n"));  // taken by the writing thread, which the host holds
  ASSERT_TRUE(sink.wait_for_held_writer());
  ASSERT_TRUE(relay.push("{\"n\":1,\"pad\":\"x\"}\n"));  // fills the relay
  auto third = std::async(std::launch::async, [&] { return relay.push("{\"n\":2}\n"); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "a full relay took more";
  sink.seal();
  relay.stop();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(third.get());
  EXPECT_FALSE(relay.push("{\"n\":3}\n"));
  sink.release();
  EXPECT_FALSE(sink.late()) << "a line of the relay followed its stop";
}

TEST(EventRelay, ARelayNothingWasPushedToStopsAtOnce) {
  RecordingSink sink;
  EventRelay relay(sink);
  relay.drain();
  relay.stop();
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
}  // namespace brisolt::host_link
