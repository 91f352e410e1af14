// The passive CAN monitor's logic against the fake socket layer: the connect
// steps and their failures, the monitor slot, and the reader's events.

#include "can/can_monitor.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/time.h>

#include "can/interface_name.hpp"
#include "failure_of.hpp"
#include "fake_can_sockets.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/failure.hpp"
#include "recording_sink.hpp"

namespace brisolt::can {
namespace {

using brisolt::testing::code_of;
using brisolt::testing::message_of;

using host_link::Request;
using testing::FakeCanSockets;
using namespace std::chrono_literals;

using CanSink = brisolt::testing::RecordingSink;

// A classic record with id 0x100 + n and the two payload bytes of n.
std::vector<uint8_t> classic(uint32_t n) {
  // Zeroing the whole struct gives the unused data bytes a defined value, as all 16 bytes are
  // copied into the record.
  can_frame frame{};
  // Only the low byte of n goes into the id, while the payload keeps 16 bits. For n = 258 the id
  // is 0x102 and the payload 01 02, so records 256 apart share an id but still differ.
  frame.can_id = 0x100 + (n & 0xFF);
  frame.len = 2;
  frame.data[0] = static_cast<uint8_t>(n >> 8);
  frame.data[1] = static_cast<uint8_t>(n);
  std::vector<uint8_t> bytes(sizeof frame);
  std::memcpy(bytes.data(), &frame, sizeof frame);
  return bytes;
}

// Builds the expected text with the encoder under can::, so comparisons with it check content and
// order but not the JSON form itself. The literal FD line in the reader test covers the form.
std::string classic_line(uint32_t n) {
  const uint8_t payload[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  can::CanFrameEvent frame;
  frame.id = 0x100 + (n & 0xFF);
  frame.data = payload;
  std::string line;
  can::encode_can_frame_event(line, frame);
  return line;
}

// Polls every millisecond and tests the condition before the deadline, so a condition that already
// holds succeeds even with a limit of zero. Returns false on time-out and leaves the reporting to
// the caller.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CanMonitorTest : public ::testing::Test {
 protected:
  // Returns the reply as text, so tests also compare the key order. A failed connect throws
  // through here.
  std::string connect(const std::string& interface = "vcan0", bool fd = false) {
    return monitor_.connect_can(Request{{"interface", interface}, {"fd", fd}}).dump();
  }
  void deliver(const std::vector<uint8_t>& record) { sockets_.deliver(record.data(), record.size()); }

  FakeCanSockets sockets_;
  CanSink sink_;
  // Declared last so that it is destroyed first: its reader must have stopped before the sockets
  // and the sink it uses go away.
  CanMonitor monitor_{sockets_, sink_};
};

// ---- connect_can: the steps, in order, and the result

TEST_F(CanMonitorTest, ClassicConnectOpensSetsTheTimeOutAndQueueAndBinds) {
  EXPECT_EQ(connect("vcan0"), R"({"connected":true,"interface":"vcan0","fd":false,"mode":"passive_read_only"})");
  // The time-out (1,20) and the queue size (1,8) are set before bind, because frames can arrive
  // from the bind on. The closing getsockopt fetches an error that a successful bind may have left
  // pending.
  EXPECT_EQ(sockets_.calls(), (std::vector<std::string>{"socket(29,3,1)", "setsockopt(1,20)", "setsockopt(1,8)", "bind",
                                                        "getsockopt(1,4)"}));

  const auto options = sockets_.options();
  // Must be an ASSERT, as the lines below index both entries.
  ASSERT_EQ(options.size(), 2u);
  int queue = 0;
  ASSERT_EQ(options[1].value.size(), sizeof queue);
  std::memcpy(&queue, options[1].value.data(), sizeof queue);
  EXPECT_EQ(queue, RECEIVE_QUEUE_BYTES);
  timeval timeout{};
  ASSERT_EQ(options[0].value.size(), sizeof timeout);
  std::memcpy(&timeout, options[0].value.data(), sizeof timeout);
  EXPECT_EQ(timeout.tv_sec, 0);
  // 100000 microseconds are 100 ms, the longest a receive call blocks on a silent bus.
  EXPECT_EQ(timeout.tv_usec, 100000);

  const auto bound = sockets_.sockets().at(0).bound;
  ASSERT_EQ(bound.size(), sizeof(sockaddr_can));
  sockaddr_can address{};
  std::memcpy(&address, bound.data(), sizeof address);
  EXPECT_EQ(address.can_family, AF_CAN);
  EXPECT_EQ(address.can_ifindex, 3);  // the fake's vcan0
  EXPECT_TRUE(monitor_.connected());
  EXPECT_TRUE(monitor_.reading());
}

TEST_F(CanMonitorTest, FdConnectSwitchesOnFdFramesBeforeTheTimeOut) {
  EXPECT_EQ(connect("can0", true), R"({"connected":true,"interface":"can0","fd":true,"mode":"passive_read_only"})");
  // The FD switch is the one call added to the classic sequence, and it comes straight after the
  // socket is opened.
  EXPECT_EQ(sockets_.calls(), (std::vector<std::string>{"socket(29,3,1)", "setsockopt(101,5)", "setsockopt(1,20)",
                                                        "setsockopt(1,8)", "bind", "getsockopt(1,4)"}));
  const auto option = sockets_.options().at(0);
  EXPECT_EQ(option.level, SOL_CAN_RAW);
  EXPECT_EQ(option.name, CAN_RAW_FD_FRAMES);
  const int on = 1;
  // Compares the bytes of a whole int, so a one-byte flag would fail even with the value 1.
  EXPECT_EQ(option.value, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&on),
                                               reinterpret_cast<const uint8_t*>(&on) + sizeof on));
}

// The flag follows truthiness, not meaning: null, 0 and the empty string are false, while any
// other text is true, even "false" and "0". A missing field counts as false.
TEST_F(CanMonitorTest, FdFieldIsReadAsAFlag) {
  for (const auto& [fd, expected] : std::vector<std::pair<nlohmann::json, bool>>{
           {nullptr, false}, {0, false}, {"", false}, {"false", true}, {1, true}, {"0", true}}) {
    const auto result = monitor_.connect_can(Request{{"interface", "vcan0"}, {"fd", fd}});
    EXPECT_EQ(result["fd"], expected) << fd.dump();
  }
  EXPECT_EQ(monitor_.connect_can(Request{{"interface", "vcan0"}})["fd"], false);
  // Seven connects were made and one socket is open, so each connect closed the one before it.
  EXPECT_EQ(sockets_.open_count(), 1u);
}

TEST_F(CanMonitorTest, BadNameIsRefusedBeforeAnySocketButAfterTheOldMonitorIsClosed) {
  connect("vcan0");
  // Each request runs twice, once for the message and once for the code. The first run closes the
  // monitor opened above; the later ones start with none.
  for (const auto& request : {Request{{"interface", "can.0"}}, Request{{"interface", ""}}, Request::object(),
                              Request{{"interface", std::string(65, 'c')}}}) {
    EXPECT_EQ(message_of([&] { monitor_.connect_can(request); }), INTERFACE_NAME_REQUIRED) << request.dump();
    EXPECT_EQ(code_of([&] { monitor_.connect_can(request); }), "SOCKETCAN_UNAVAILABLE");
  }
  // sockets() also keeps closed sockets, so a size of 1 shows that nothing was opened after the
  // first connect.
  EXPECT_EQ(sockets_.sockets().size(), 1u) << "a refused name opened a socket";
  EXPECT_EQ(sockets_.open_count(), 0u) << "the previous monitor was not closed first";
  EXPECT_FALSE(monitor_.connected());
}

TEST_F(CanMonitorTest, ARefusedReceiveQueueKeepsTheDefaultAndConnects) {
  // Fails only the queue size option. Unlike the time-out, whose refusal ends the connect, a
  // smaller queue is tolerated, and the frame delivered below shows that the reader runs.
  sockets_.failures["setsockopt:1:8"] = ENOMEM;
  EXPECT_EQ(connect("vcan0"), R"({"connected":true,"interface":"vcan0","fd":false,"mode":"passive_read_only"})");
  deliver(classic(1));
  EXPECT_EQ(sink_.wait_for_lines(1), std::vector<std::string>{classic_line(1)});
}

// ---- connect_can: a failing step leaves nothing open

struct StepFailure {
  std::string name;
  // Option calls are keyed as "setsockopt:level:option". The key "none" matches no call and serves
  // the row whose interface is unknown to the fake.
  std::string call;  // FakeCanSockets::failures key
  int error;
  bool fd;
  std::string interface;
  std::string message;
  std::string code;
};

// Uses WithParamInterface because CanMonitorTest already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class ConnectFailureTest : public CanMonitorTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(ConnectFailureTest, ReportsTheSystemTextAndClosesTheSocket) {
  const auto& step = GetParam();
  connect("vcan0");  // a monitor that the failing connect replaces
  // Makes timeout0 known to the fake, so that its row reaches the injected bind error and does not
  // end as a missing device.
  sockets_.interfaces["timeout0"] = 9;
  // Set after the first connect, which has to succeed for there to be a monitor to replace.
  sockets_.failures[step.call] = step.error;
  std::string code;
  // The inner handler takes the code from the exception and rethrows it, so that message_of sees
  // the same one. A single connect thus gives both values.
  const auto message = message_of([&] {
    try {
      connect(step.interface, step.fd);
    } catch (const std::exception& e) {
      code = host_link::failure_code(e);
      throw;
    }
  });
  EXPECT_EQ(message, step.message);
  EXPECT_EQ(code, step.code);
  // Covers two sockets: the one of the replaced monitor and the one the failing connect may have
  // opened.
  EXPECT_EQ(sockets_.open_count(), 0u) << "a socket stayed open";
  EXPECT_FALSE(monitor_.connected());
  EXPECT_FALSE(monitor_.reading());
}

// The expected messages contain the C library's error texts, so they hold for its wording in the
// default locale. EPERM and EACCES read differently there and therefore get different codes. In
// the NoSuchInterface row nothing is injected: looking up socketcan9 fails by itself.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFailureTest,
    ::testing::Values(
        StepFailure{"NoCanProtocol", "socket", EAFNOSUPPORT, false, "vcan0",
                    "Opening a raw CAN socket failed: Address family not supported by protocol.", "NATIVE_IO_ERROR"},
        StepFailure{"NoPermission", "socket", EPERM, false, "vcan0",
                    "Opening a raw CAN socket failed: Operation not permitted.", "NATIVE_IO_ERROR"},
        StepFailure{"FdFramesRefused", "setsockopt:101:5", ENOPROTOOPT, true, "vcan0",
                    "Switching on CAN FD frames failed: Protocol not available.", "BLUETOOTH_UNAVAILABLE"},
        StepFailure{"TimeOutRefused", "setsockopt:1:20", EINVAL, false, "vcan0",
                    "Setting the CAN receive time-out failed: Invalid argument.", "NATIVE_IO_ERROR"},
        StepFailure{"BindRefused", "bind", ENETDOWN, false, "vcan0",
                    "Binding the CAN socket to vcan0 failed: Network is down.", "NATIVE_IO_ERROR"},
        // The kernel binds to an interface that is down and reports it
        // as a pending error: no monitor that would never see a frame.
        StepFailure{"InterfaceDown", "so_error", ENETDOWN, false, "vcan0",
                    "Binding the CAN socket to vcan0 failed: Network is down.", "NATIVE_IO_ERROR"},
        // The code comes from the system's text alone (which may hold a
        // word of another family), never from the name the host chose.
        StepFailure{"NoSuchInterface", "none", 0, false, "socketcan9",
                    "Binding the CAN socket to socketcan9 failed: No such device.", "NATIVE_IO_ERROR"},
        StepFailure{"PermissionInTheSystemText", "bind", EACCES, false, "timeout0",
                    "Binding the CAN socket to timeout0 failed: Permission denied.", "BLUETOOTH_PERMISSION_DENIED"}),
    [](const auto& info) { return info.param.name; });

// ---- the monitor slot

TEST_F(CanMonitorTest, ConnectReplacesTheMonitorAndOnlyTheNewOneReports) {
  connect("vcan0");
  deliver(classic(1));
  ASSERT_EQ(sink_.wait_for_lines(1).size(), 1u);
  // Taken before the second connect, since bus() afterwards belongs to the new socket.
  const int old_bus = sockets_.bus();

  connect("can0", true);
  const auto sockets = sockets_.sockets();
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_TRUE(sockets[0].closed);
  EXPECT_FALSE(sockets[1].closed);
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
  // would end the test program. 16 is the size of a classic record.
  EXPECT_LT(::send(old_bus, classic(2).data(), 16, MSG_NOSIGNAL), 0) << "the old socket is still open";

  // A classic record on an FD socket is reported as classic.
  deliver(classic(3));
  // The sink keeps lines from the start, so exactly 1 and 3 here shows that record 2 was not
  // reported by anyone.
  EXPECT_EQ(sink_.wait_for_lines(2), (std::vector<std::string>{classic_line(1), classic_line(3)}));
}

TEST_F(CanMonitorTest, DisconnectWithoutMonitorAndTwiceAnswersTrue) {
  EXPECT_EQ(monitor_.disconnect_can(Request::object()).dump(), R"({"disconnected":true})");
  connect();
  EXPECT_EQ(monitor_.disconnect_can(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(monitor_.disconnect_can(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(sockets_.open_count(), 0u);
  // The disconnect after the close left no other call behind it, so an empty slot is answered
  // without touching a socket.
  EXPECT_EQ(sockets_.calls().back(), "close");
  EXPECT_FALSE(monitor_.connected());
}

TEST_F(CanMonitorTest, ActionsAnswerThroughTheTable) {
  host_link::ActionTable table;
  monitor_.register_actions(table);
  EXPECT_EQ(table.run("connect_can", Request{{"interface", "vcan0"}}).dump(),
            R"({"connected":true,"interface":"vcan0","fd":false,"mode":"passive_read_only"})");
  EXPECT_EQ(table.run("disconnect_can", Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(sockets_.open_count(), 0u);
}

// ---- the reader

TEST_F(CanMonitorTest, EveryRecordBecomesOneLineInOrderAndOddSizesAreDropped) {
  // FD is on so that both valid sizes, 16 bytes for classic and 72 for FD, can arrive on the same
  // socket.
  connect("vcan0", true);
  std::vector<std::string> expected;
  for (uint32_t n = 0; n < 2000; ++n) {
    deliver(classic(n));
    expected.push_back(classic_line(n));
    if (n % 400 == 0) {
      // Records of other sizes, a longer one than any CAN record included.
      const size_t sizes[] = {8, 20, 71, 73, 200};
      deliver(std::vector<uint8_t>(sizes[n / 400], 0x55));
    }
  }
  canfd_frame fd{};
  // The flag bit must be split off: 0x18DAF110 alone is the 417001744 in the expected line, and
  // the flag appears as "extended".
  fd.can_id = CAN_EFF_FLAG | 0x18DAF110;
  fd.len = 12;
  fd.flags = CANFD_BRS | CANFD_FDF;
  for (int i = 0; i < 12; ++i) fd.data[i] = static_cast<uint8_t>(i);
  // The record is the full 72 bytes, but only the 12 given by len may appear in the data.
  sockets_.deliver(&fd, sizeof fd);
  expected.push_back(R"({"event":"can_frame","channel":"can","frame":{"id":417001744,"extended":true,)"
                     R"("remote":false,"error":false,"fd":true,"bitRateSwitch":true,"errorStateIndicator":false,)"
                     R"("data":"AAECAwQFBgcICQoL"}})"
                     "\n");
  EXPECT_EQ(sink_.wait_for_lines(expected.size()), expected);
  EXPECT_TRUE(monitor_.reading());
}

TEST_F(CanMonitorTest, RecordsReadyTogetherLeaveInOneWrite) {
  connect();
  sink_.hold();
  deliver(classic(0));
  // Without this wait the reader could pick up record 0 together with later ones, and the first
  // write would not be a single line.
  ASSERT_TRUE(sink_.wait_for_held_writer());
  // The reader is inside the write of the first line; these queue up.
  for (uint32_t n = 1; n <= 100; ++n) deliver(classic(n));
  sink_.release();
  ASSERT_EQ(sink_.wait_for_lines(101).size(), 101u);
  // One receive call takes at most a batch; its lines go out in one write.
  EXPECT_EQ(sink_.lines_per_write(), (std::vector<size_t>{1, CanMonitorReader::BATCH, 100 - CanMonitorReader::BATCH}));
}

TEST_F(CanMonitorTest, SocketErrorEndsTheReaderWithoutALineAndKeepsTheMonitor) {
  // Set before the connect, because the reader starts receiving as soon as the connect succeeds.
  sockets_.failures["recvmmsg"] = ENETDOWN;
  connect();
  deliver(classic(1));
  // The reader ends on its own thread, so its state has to be polled.
  ASSERT_TRUE(wait_until([&] { return !monitor_.reading(); }));
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_TRUE(monitor_.connected()) << "the silent monitor stays until a disconnect or connect";
  EXPECT_EQ(sockets_.open_count(), 1u);
  EXPECT_EQ(monitor_.disconnect_can(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(sockets_.open_count(), 0u);
}

TEST_F(CanMonitorTest, DisconnectReturnsAtOnceWhileTheHostIsNotReading) {
  connect();
  sink_.hold();  // never released: the host reads nothing
  deliver(classic(1));
  ASSERT_TRUE(sink_.wait_for_held_writer());
  const auto start = std::chrono::steady_clock::now();
  monitor_.disconnect_can(Request::object());
  // The margin allows for a slow machine; a disconnect that waited for the blocked write would
  // never return, as nobody releases the sink.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_EQ(sockets_.open_count(), 0u);
}

TEST_F(CanMonitorTest, NoEventFollowsTheDisconnect) {
  // The test looks for a race, so it is repeated, each round with its own sink and sockets because
  // a sealed sink cannot serve the next round.
  for (int round = 0; round < 20; ++round) {
    CanSink sink;
    FakeCanSockets sockets;
    CanMonitor monitor(sockets, sink);
    monitor.connect_can(Request{{"interface", "vcan0"}});
    const int bus = sockets.bus();
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
      for (uint32_t n = 0; !stop; ++n) {
        const auto record = classic(n);
        if (::send(bus, record.data(), record.size(), MSG_NOSIGNAL) < 0) break;  // closed by the disconnect
      }
    });
    // Makes sure that the reader is in the middle of steady traffic when the disconnect comes.
    sink.wait_for_lines(50);
    monitor.disconnect_can(Request::object());
    // From here on an arriving line counts as late. The seal must follow the disconnect directly,
    // and the short sleep gives a stray write time to show itself.
    sink.seal();
    std::this_thread::sleep_for(5ms);
    stop = true;
    // The thread uses this round's locals by reference and must be joined before they go. Leaving
    // the round earlier would destroy a joinable thread and end the program.
    traffic.join();
    EXPECT_FALSE(sink.late()) << "round " << round;
    EXPECT_GE(sink.lines().size(), 50u);
  }
}

TEST_F(CanMonitorTest, DestroyingTheMonitorStopsTheReaderAndClosesTheSocket) {
  {
    // Lives in an inner scope and uses the fixture's sockets, which remain to be counted after it
    // is gone.
    CanMonitor monitor(sockets_, sink_);
    monitor.connect_can(Request{{"interface", "vcan0"}});
    ASSERT_EQ(sockets_.open_count(), 1u);
  }
  EXPECT_EQ(sockets_.open_count(), 0u);
}

}  // namespace
}  // namespace brisolt::can
