// The passive CAN monitor against the kernel's own CAN devices: a classic
// vcan, a CAN FD sized vcan and a vxcan pair, with frames from can-utils
// (cansend, cangen), candump listening beside the bridge and a raw socket
// of the test's own counting what the kernel handed out. The main cases
// run again on two emulated SJA1000 controller cards (CanMonitorBusLab).

#include "can_monitor_lab.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "bridge_process.hpp"
#include "can_bus_observer.hpp"
#include "can_buses.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
using brisolt::lab::BackgroundProcess;
using brisolt::lab::bridge_socket_count;
using brisolt::lab::cangen_counter;
using brisolt::lab::cangen_line;
using brisolt::lab::must_run;
using brisolt::lab::run_command;
using brisolt::lab::scratch_path;
using brisolt::testing::BridgeProcess;
using nlohmann::json;

const char* const CLASSIC_IF = "monc0";  // vcan, classic frame size
const char* const FD_IF = "monfd0";      // vcan, CAN FD frame size
const char* const PEER_A = "monx0";      // vxcan pair
const char* const PEER_B = "monx1";

std::string event(const std::string& frame) { return R"({"event":"can_frame","channel":"can","frame":)" + frame + "}"; }

std::string classic(int id, bool extended, bool remote, const std::string& data) {
  return event(R"({"id":)" + std::to_string(id) + R"(,"extended":)" + (extended ? "true" : "false") + R"(,"remote":)" +
               (remote ? "true" : "false") +
               R"(,"error":false,"fd":false,"bitRateSwitch":false,"errorStateIndicator":false,"data":")" + data +
               R"("})");
}

std::string connect_line(int id, const std::string& interface, bool fd) {
  return R"({"id":)" + std::to_string(id) + R"(,"action":"connect_can","interface":")" + interface + R"(","fd":)" +
         (fd ? "true" : "false") + "}";
}

std::string connected(int id, const std::string& interface, bool fd) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"connected":true,"interface":")" + interface +
         R"(","fd":)" + (fd ? "true" : "false") + R"(,"mode":"passive_read_only"}})";
}

std::string disconnected(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"disconnected":true}})";
}

class CanMonitorLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    must_run({"modprobe", "-a", "can-raw", "vcan", "vxcan"});
  }
  static void TearDownTestSuite() {
    if (brisolt::lab::in_lab_guest()) remove_interfaces();
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    // Fresh interfaces for every test (some tests delete or stop them), in
    // one ip run: every program started costs time under emulation.
    std::vector<std::string> commands;
    for (const char* name : {CLASSIC_IF, FD_IF, PEER_A})
      if (::if_nametoindex(name) != 0) commands.push_back(std::string("link del dev ") + name);
    for (const std::string& command :
         {std::string("link add dev ") + CLASSIC_IF + " type vcan", std::string("link set ") + CLASSIC_IF + " mtu 16",
          std::string("link add dev ") + FD_IF + " type vcan", std::string("link set ") + FD_IF + " mtu 72",
          std::string("link add dev ") + PEER_A + " type vxcan peer name " + PEER_B,
          std::string("link set ") + PEER_B + " mtu 72", std::string("link set ") + PEER_A + " mtu 72"})
      commands.push_back(command);
    for (const char* name : {CLASSIC_IF, FD_IF, PEER_A, PEER_B})
      commands.push_back(std::string("link set ") + name + " up");
    brisolt::lab::ip_batch(commands);
  }

  static void remove_interfaces() {
    std::vector<std::string> commands;
    for (const char* name : {CLASSIC_IF, FD_IF, PEER_A})
      if (::if_nametoindex(name) != 0) commands.push_back(std::string("link del dev ") + name);
    if (!commands.empty()) brisolt::lab::ip_batch(commands, false);
  }

  static void cansend(const std::string& interface, const std::string& frame) {
    must_run({"cansend", interface, frame});
  }

  // The next `count` event lines (those request() set aside first), or
  // fewer when none comes for `limit`.
  static std::vector<std::string> events(BridgeProcess& bridge, size_t count, std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> lines = bridge.take_events();
    while (lines.size() < count) {
      const auto line = bridge.read_line(limit);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  // A status request is still answered.
  static void expect_serving(BridgeProcess& bridge, int id) {
    const auto line = bridge.request(R"({"id":)" + std::to_string(id) + R"(,"action":"status"})");
    ASSERT_TRUE(line) << "the bridge stopped answering";
    EXPECT_EQ(json::parse(*line)["ok"], true) << *line;
  }
};

TEST_F(CanMonitorLab, CansendFramesBecomeExactEventLines) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(bridge.request(connect_line(1, CLASSIC_IF, false)), connected(1, CLASSIC_IF, false));
  cansend(CLASSIC_IF, "123#1122");
  cansend(CLASSIC_IF, "12345678#DEADBEEF");
  cansend(CLASSIC_IF, "123#R");
  cansend(CLASSIC_IF, "7FF#");
  EXPECT_EQ(events(bridge, 4), (std::vector<std::string>{
                                   classic(0x123, false, false, "ESI="),
                                   classic(0x12345678, true, false, "3q2+7w=="),
                                   classic(0x123, false, true, ""),
                                   classic(0x7FF, false, false, ""),
                               }));

  // A vxcan pair: what one end sends, the other end receives.
  ASSERT_EQ(bridge.request(connect_line(2, PEER_B, false)), connected(2, PEER_B, false));
  cansend(PEER_A, "321#0102030405060708");
  EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x321, false, false, "AQIDBAUGBwg=")});

  EXPECT_EQ(bridge.request(R"({"id":3,"action":"disconnect_can"})"), disconnected(3));
  EXPECT_EQ(bridge.read_line(300ms), std::nullopt);
}

TEST_F(CanMonitorLab, FdFramesOnlyOnAnFdMonitor) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(bridge.request(connect_line(1, FD_IF, true)), connected(1, FD_IF, true));
  cansend(FD_IF, "123##1AABBCC");
  cansend(FD_IF, "18DAF110##3000102030405060708090A0B");
  cansend(FD_IF, "123#11");  // classic frames still come as classic records
  EXPECT_EQ(events(bridge, 3),
            (std::vector<std::string>{
                event(R"({"id":291,"extended":false,"remote":false,"error":false,"fd":true,"bitRateSwitch":true,)"
                      R"("errorStateIndicator":false,"data":"qrvM"})"),
                event(R"({"id":417001744,"extended":true,"remote":false,"error":false,"fd":true,)"
                      R"("bitRateSwitch":true,"errorStateIndicator":true,"data":"AAECAwQFBgcICQoL"})"),
                classic(0x123, false, false, "EQ=="),
            }));

  // Without "fd" the kernel keeps FD frames from the socket.
  ASSERT_EQ(bridge.request(connect_line(2, FD_IF, false)), connected(2, FD_IF, false));
  cansend(FD_IF, "123##1AABBCC");
  cansend(FD_IF, "124#22");
  EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x124, false, false, "Ig==")});
  EXPECT_EQ(bridge.read_line(300ms), std::nullopt);
}

TEST_F(CanMonitorLab, FdConnectOnAClassicInterfaceIsReportedAsTheKernelAnswers) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  expect_serving(bridge, 1);
  const size_t baseline = bridge_socket_count();
  const auto line = bridge.request(connect_line(2, CLASSIC_IF, true));
  ASSERT_TRUE(line);
  const auto answer = json::parse(*line);
  std::printf("[ figures  ] FD connect on a classic-MTU vcan: %s\n", line->c_str());
  if (answer["ok"] == true) {
    // The kernel takes the option on any interface; the interface itself
    // carries only classic frames, which come out as such.
    EXPECT_EQ(*line, connected(2, CLASSIC_IF, true));
    EXPECT_NE(run_command({"cansend", CLASSIC_IF, "123##1AA"}).status, 0) << "an FD frame went out on a classic vcan";
    cansend(CLASSIC_IF, "123#11");
    EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x123, false, false, "EQ==")});
  } else {
    const std::string message = answer["error"]["message"];
    EXPECT_TRUE(message.rfind("Switching on CAN FD frames failed: ", 0) == 0 ||
                message.rfind("Binding the CAN socket to monc0 failed: ", 0) == 0)
        << *line;
    EXPECT_EQ(bridge_socket_count(), baseline);
  }
}

TEST_F(CanMonitorLab, MissingInterfaceReportsTheSystemTextAndLeavesNothingOpen) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  expect_serving(bridge, 1);
  const size_t baseline = bridge_socket_count();
  ASSERT_EQ(bridge.request(connect_line(2, CLASSIC_IF, false)), connected(2, CLASSIC_IF, false));
  EXPECT_EQ(bridge_socket_count(), baseline + 1);

  EXPECT_EQ(bridge.request(connect_line(3, "nosuch0", false)),
            R"({"id":3,"ok":false,"error":{"code":"NATIVE_IO_ERROR",)"
            R"("message":"Binding the CAN socket to nosuch0 failed: No such device."}})");
  EXPECT_EQ(bridge_socket_count(), baseline) << "a socket stayed open";
  cansend(CLASSIC_IF, "123#11");  // the replaced monitor is gone too
  EXPECT_EQ(bridge.read_line(300ms), std::nullopt);
  EXPECT_EQ(bridge.request(R"({"id":4,"action":"disconnect_can"})"), disconnected(4));
}

// Sets a kernel setting for the life of the object.
class SysctlOverride {
 public:
  SysctlOverride(std::string path, const std::string& value) : path_(std::move(path)) {
    old_ = brisolt::lab::read_trimmed(path_).value_or("");
    write(value);
  }
  ~SysctlOverride() {
    if (!old_.empty()) write(old_);
  }

 private:
  void write(const std::string& value) {
    std::ofstream out(path_);
    out << value << "\n";
  }
  std::string path_;
  std::string old_;
};

TEST_F(CanMonitorLab, HundredThousandCangenFramesCompleteAndInOrder) {
  constexpr size_t FRAMES = 100000;
  // Under software emulation a listener can be held up for a second or
  // more. Deep receive queues (candump gets the default, the bridge asks
  // for more, up to the maximum) keep such pauses from dropping frames in
  // the kernel, so that what is tested is that the bridge passes on every
  // frame the kernel hands it, in order. The benchmark keeps the kernel's
  // settings.
  const SysctlOverride deep_queue("/proc/sys/net/core/rmem_default", std::to_string(64 << 20));
  const SysctlOverride deep_queue_limit("/proc/sys/net/core/rmem_max", std::to_string(64 << 20));
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(bridge.request(connect_line(1, CLASSIC_IF, false)), connected(1, CLASSIC_IF, false));
  const std::string candump_log = scratch_path("monitor_candump.log");
  BackgroundProcess candump({"candump", "-L", CLASSIC_IF}, candump_log);
  std::this_thread::sleep_for(300ms);  // candump binds its socket

  // Bursts of 8 frames with the shortest gap: 1 000 to 5 000 frames/s
  // under software emulation. cangen stays on one processor: the kernel queues a
  // sender's frames on the processor it runs on, so a sender that moves
  // can have its frames delivered out of order to every listener.
  const auto start = std::chrono::steady_clock::now();
  const std::string cangen_log = scratch_path("monitor_cangen.log");
  BackgroundProcess cangen({"taskset", "-c", "0", "cangen", CLASSIC_IF, "-g", "0.02", "-c", "8", "-I", "42A", "-L", "8",
                            "-D", "i", "-n", std::to_string(FRAMES)},
                           cangen_log);
  std::vector<std::string> lines;
  lines.reserve(FRAMES);
  while (lines.size() < FRAMES) {
    const auto line = bridge.read_line(5s);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(cangen.wait(10s), 0) << brisolt::lab::read_file(cangen_log);
  std::this_thread::sleep_for(200ms);
  candump.end();
  const size_t candump_frames = brisolt::lab::count_lines(candump_log);
  std::printf("[ figures  ] cangen -g 0.02 -c 8: %zu frames in %.1f s (%.0f frames/s); bridge %zu, candump -L %zu\n",
              FRAMES, seconds, FRAMES / seconds, lines.size(), candump_frames);

  ASSERT_EQ(lines.size(), FRAMES);
  const auto first = cangen_counter(lines.front());
  ASSERT_TRUE(first) << lines.front();
  size_t wrong = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == cangen_line(*first + i)) continue;
    if (wrong++ == 0) ADD_FAILURE() << "frame " << i << " is out of order or garbled: " << lines[i];
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(bridge.read_line(200ms), std::nullopt);
}

TEST_F(CanMonitorLab, DisconnectAndReplacingConnectStopTheOldMonitor) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  expect_serving(bridge, 1);
  const size_t baseline = bridge_socket_count();
  BackgroundProcess cangen({"cangen", CLASSIC_IF, "-g", "1", "-I", "42A", "-L", "8", "-D", "i"},
                           scratch_path("monitor_busy.log"));

  ASSERT_EQ(bridge.request(connect_line(2, CLASSIC_IF, false)), connected(2, CLASSIC_IF, false));
  ASSERT_GE(events(bridge, 20).size(), 20u) << "no traffic";
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"disconnect_can"})"), disconnected(3));
  EXPECT_EQ(bridge.read_line(500ms), std::nullopt) << "an event followed the disconnect";
  EXPECT_EQ(bridge_socket_count(), baseline);

  ASSERT_EQ(bridge.request(connect_line(4, CLASSIC_IF, false)), connected(4, CLASSIC_IF, false));
  ASSERT_GE(events(bridge, 20).size(), 20u) << "no traffic after reconnecting";
  // The vxcan end carries nothing: any line now would be the old monitor's.
  ASSERT_EQ(bridge.request(connect_line(5, PEER_B, false)), connected(5, PEER_B, false));
  EXPECT_EQ(bridge.read_line(500ms), std::nullopt) << "an event of the replaced monitor followed the connect";
  EXPECT_EQ(bridge_socket_count(), baseline + 1);
  EXPECT_EQ(bridge.request(R"({"id":6,"action":"disconnect_can"})"), disconnected(6));

  // The end of input releases a busy monitor and the bridge exits cleanly.
  ASSERT_EQ(bridge.request(connect_line(7, CLASSIC_IF, false)), connected(7, CLASSIC_IF, false));
  ASSERT_GE(events(bridge, 20).size(), 20u);
  bridge.close_stdin();
  const auto status = bridge.wait();
  ASSERT_TRUE(status) << "the bridge did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(CanMonitorLab, InterfaceSetDownOrDeletedWhileMonitoring) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  expect_serving(bridge, 1);
  const size_t baseline = bridge_socket_count();

  // Set down: the reader ends without a line; the bridge keeps serving.
  ASSERT_EQ(bridge.request(connect_line(2, CLASSIC_IF, false)), connected(2, CLASSIC_IF, false));
  cansend(CLASSIC_IF, "100#01");
  EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x100, false, false, "AQ==")});
  must_run({"ip", "link", "set", CLASSIC_IF, "down"});
  expect_serving(bridge, 3);
  must_run({"ip", "link", "set", CLASSIC_IF, "up"});
  cansend(CLASSIC_IF, "100#02");
  EXPECT_EQ(bridge.read_line(500ms), std::nullopt) << "the monitor stays silent until a new connect";
  EXPECT_EQ(bridge_socket_count(), baseline + 1) << "the silent monitor is kept until a disconnect or connect";

  ASSERT_EQ(bridge.request(connect_line(4, CLASSIC_IF, false)), connected(4, CLASSIC_IF, false));
  cansend(CLASSIC_IF, "100#03");
  EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x100, false, false, "Aw==")});

  // Deleted: the same, and the interface is no longer listed.
  must_run({"ip", "link", "del", "dev", CLASSIC_IF});
  expect_serving(bridge, 5);
  const auto listed = bridge.request(R"({"id":6,"action":"list_can"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find(CLASSIC_IF), std::string::npos) << *listed;
  EXPECT_EQ(bridge.request(R"({"id":7,"action":"disconnect_can"})"), disconnected(7));
  EXPECT_EQ(bridge_socket_count(), baseline);
  EXPECT_TRUE(bridge.take_events().empty());
  EXPECT_EQ(bridge.read_line(200ms), std::nullopt);
}

// ---------------------------------------------------------------------------
// The main cases on a vcan and across two controller cards: the bridge
// monitors one card, frames come from the other.

class CanMonitorBusLab : public CanMonitorLab, public ::testing::WithParamInterface<brisolt::lab::CanBus> {
 protected:
  void SetUp() override {
    CanMonitorLab::SetUp();
    if (IsSkipped()) return;
    BRISOLT_NEEDS_BUS(bus());
  }
  static const brisolt::lab::CanBus& bus() { return GetParam(); }
  static const std::string& near() { return GetParam().near; }
  static const std::string& far() { return GetParam().far; }
};

TEST_P(CanMonitorBusLab, FramesFromThePeerAndOwnTransmissionsBecomeExactEventLines) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto listed = bridge.request(R"({"id":1,"action":"list_can"})");
  ASSERT_TRUE(listed);
  for (const auto& name : {near(), far()})
    EXPECT_NE(listed->find(R"({"id":")" + name + R"(","name":")" + name + R"(","transport":"socketcan"})"),
              std::string::npos)
        << *listed;

  ASSERT_EQ(bridge.request(connect_line(2, near(), false)), connected(2, near(), false));
  cansend(far(), "123#1122");
  cansend(far(), "12345678#DEADBEEF");
  cansend(far(), "123#R");
  cansend(far(), "7FF#");
  // A frame sent on the monitored interface itself: on a card the driver
  // hands it back once it is out on the bus (its transmit echo).
  cansend(near(), "321#0102030405060708");
  EXPECT_EQ(events(bridge, 5), (std::vector<std::string>{
                                   classic(0x123, false, false, "ESI="),
                                   classic(0x12345678, true, false, "3q2+7w=="),
                                   classic(0x123, false, true, ""),
                                   classic(0x7FF, false, false, ""),
                                   classic(0x321, false, false, "AQIDBAUGBwg="),
                               }));
  EXPECT_EQ(bridge.request(R"({"id":3,"action":"disconnect_can"})"), disconnected(3));
  EXPECT_EQ(bridge.read_line(300ms), std::nullopt);
}

// Set down and up again, and a bit-rate change (down, new bit rate, up; on
// a vcan, which has none, down and up): the monitor goes silent without a
// line, the bridge keeps serving, and a new connect hears the bus again.
TEST_P(CanMonitorBusLab, SetDownAndUpOrBitRateChangedWhileMonitoring) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  expect_serving(bridge, 1);
  const size_t baseline = bridge_socket_count();
  int id = 10;
  for (const long bitrate : {brisolt::lab::LAB_BITRATE, 250000L}) {
    SCOPED_TRACE("restart at " + std::to_string(bitrate) + " bit/s");
    ++id;
    ASSERT_EQ(bridge.request(connect_line(id, near(), false)), connected(id, near(), false));
    cansend(far(), "100#01");
    EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x100, false, false, "AQ==")});

    std::vector<std::string> commands = brisolt::lab::restart_commands(bus(), near(), bitrate);
    if (far() != near())
      for (const auto& command : brisolt::lab::restart_commands(bus(), far(), bitrate)) commands.push_back(command);
    brisolt::lab::ip_batch(commands);
    if (bus().controller) {
      const auto details = run_command({"ip", "-details", "link", "show", near()});
      EXPECT_NE(details.output.find("bitrate " + std::to_string(bitrate)), std::string::npos) << details.output;
      EXPECT_NE(details.output.find("ERROR-ACTIVE"), std::string::npos) << details.output;
    }
    expect_serving(bridge, ++id);
    cansend(far(), "100#02");
    EXPECT_EQ(bridge.read_line(500ms), std::nullopt) << "the monitor stays silent until a new connect";
    EXPECT_EQ(bridge_socket_count(), baseline + 1) << "the silent monitor is kept until a disconnect or connect";

    ++id;
    ASSERT_EQ(bridge.request(connect_line(id, near(), false)), connected(id, near(), false));
    cansend(far(), "100#03");
    EXPECT_EQ(events(bridge, 1), std::vector<std::string>{classic(0x100, false, false, "Aw==")});
  }
  EXPECT_EQ(bridge.request(R"({"id":99,"action":"disconnect_can"})"), disconnected(99));
  EXPECT_EQ(bridge_socket_count(), baseline);
  EXPECT_EQ(bridge.read_line(200ms), std::nullopt);
}

// A sender that writes as fast as it can on the monitored interface. A
// card's transmit queue (10 frames) fills and the kernel refuses frames
// with ENOBUFS; a vcan has no queue and takes them all. Either way the
// monitor reports exactly the frames that went out, in order, as the
// other end of the bus receives them.
TEST_P(CanMonitorBusLab, FloodOnTheMonitoredInterfaceReportsExactlyTheFramesThatWentOut) {
  constexpr uint64_t FRAMES = 5000;
  const SysctlOverride deep_queue("/proc/sys/net/core/rmem_default", std::to_string(64 << 20));
  const SysctlOverride deep_queue_limit("/proc/sys/net/core/rmem_max", std::to_string(64 << 20));
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_EQ(bridge.request(connect_line(1, near(), false)), connected(1, near(), false));
  const std::string candump_log = scratch_path("monitor_flood_candump.log");
  BackgroundProcess candump({"candump", "-L", far()}, candump_log);
  // A kernel socket beside the bridge on the same interface: what the kernel
  // handed to its sockets there.
  brisolt::lab::CanBusObserver beside(near());
  std::this_thread::sleep_for(300ms);  // candump binds its socket

  const auto start = std::chrono::steady_clock::now();
  brisolt::lab::CanFlood flood(near(), FRAMES);
  std::vector<std::string> lines;
  while (lines.size() < FRAMES) {
    const auto line = bridge.read_line(5s);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flood.stop();
  std::this_thread::sleep_for(200ms);
  candump.end();
  const size_t candump_frames = brisolt::lab::count_lines(candump_log);
  const size_t near_frames = beside.frames(100ms).size();
  std::printf(
      "[ figures  ] flood on %s: %llu frames out in %.1f s (%.0f frames/s), %llu refused with ENOBUFS;"
      " bridge on %s %zu, a raw socket on %s %zu, candump -L on %s %zu\n",
      near().c_str(), static_cast<unsigned long long>(flood.accepted()), seconds, flood.accepted() / seconds,
      static_cast<unsigned long long>(flood.refused()), near().c_str(), lines.size(), near().c_str(), near_frames,
      far().c_str(), candump_frames);

  EXPECT_EQ(flood.accepted(), FRAMES);
  EXPECT_EQ(flood.other_errors(), 0u);
  if (bus().controller) {
    // Whether the flood outran the card depends on how much of the host the
    // guest gets: a starved guest sends slower than the bus carries. The
    // frames must be exact either way.
    if (flood.refused() == 0) std::printf("[ figures  ] the card's transmit queue never filled in this run\n");
  } else {
    EXPECT_EQ(flood.refused(), 0u) << "a vcan has no transmit queue";
  }
  // Every line is a frame of the flood, in the flood's order, none twice.
  size_t next = 0;
  size_t wrong = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    while (next < FRAMES && lines[i] != cangen_line(next)) ++next;
    if (next == FRAMES) {
      if (wrong++ == 0) ADD_FAILURE() << "line " << i << " is out of order, repeated or garbled: " << lines[i];
      next = 0;
      continue;
    }
    ++next;
  }
  EXPECT_EQ(wrong, 0u);
  if (bus().controller) {
    // The emulated cards lose a frame now and then when the guest is starved
    // of CPU (a transmit echo, or the frame itself): the monitor must report
    // every frame that a kernel socket beside it on the same interface got.
    // How many the cards lose depends on how starved the guest is (half of
    // the flood in one CI run), so that share is a figure, not a bound.
    EXPECT_GE(lines.size(), near_frames);
    EXPECT_GT(near_frames, 0u) << "nothing of the flood reached the bus";
    std::printf("[ figures  ] %.0f %% of the flood reached the monitor\n", 100.0 * lines.size() / FRAMES);
  } else {
    // A vcan carries everything; candump may lose some at its rate (a figure).
    EXPECT_EQ(lines.size(), FRAMES);
  }
  EXPECT_EQ(bridge.read_line(200ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Buses, CanMonitorBusLab, ::testing::ValuesIn(brisolt::lab::can_buses(CLASSIC_IF)),
                         brisolt::lab::bus_test_name);

}  // namespace
