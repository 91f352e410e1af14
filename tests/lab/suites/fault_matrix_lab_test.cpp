// Faults of the outside world, one test per fault, each on a bridge of its
// own: the bridge keeps serving, the failing channel's next action reports
// the system's own text, no event of a channel follows its disconnect, and
// no file descriptor or thread is left behind (counted in /proc/<pid>). The
// last ones take the host away while every channel is open and busy, or
// stop the bridge from outside as hosts stop a child (SIGTERM), also right
// after a BLE disconnect.
//
// The suite sets up the BLE stack and its CAN interfaces once. In a guest
// without Bluetooth the BLE parts are left out: no stack, no BLE link among
// the open channels, and the BLE fault's test is skipped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ble_stack.hpp"
#include "bridge_process.hpp"
#include "can_monitor_lab.hpp"
#include "host_link/protocol/base64.hpp"
#include "isotp_ecu.hpp"
#include "j1939_node.hpp"
#include "lab_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisolt::lab::BackgroundProcess;
using brisolt::lab::BleStack;
using brisolt::lab::Bluez;
using brisolt::lab::Bytes;
using brisolt::lab::CONTROL_POINT;
using brisolt::lab::decode_notification;
using brisolt::lab::Ecu;
using brisolt::lab::ip_batch;
using brisolt::lab::J1939Node;
using brisolt::lab::LabControl;
using brisolt::lab::MEASUREMENT;
using brisolt::lab::must_run;
using brisolt::lab::process_counts;
using brisolt::lab::ProcessCounts;
using brisolt::lab::wait_until;
using brisolt::testing::BridgeProcess;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string SERIAL_PORT = "/dev/ttyUSB0";
const std::string MONITOR_BUS = "fmcan0";  // deleted mid-monitor
const std::string DOWN_BUS = "fmcan1";     // set down mid-monitor
const std::string ISOTP_BUS = "fmisotp0";
const std::string J1939_GONE_BUS = "fmj1939x0";  // deleted mid-collection
const std::string J1939_BUS = "fmj1939a0";
constexpr uint32_t ECU_REQUEST_ID = 0x7E0, ECU_ANSWER_ID = 0x7E8;
constexpr uint64_t NODE_NAME = 0x8000A1B2C3D40011ULL;
constexpr uint8_t NODE_ADDRESS = 0x80;
constexpr uint8_t TESTER = 0xF9;

using brisolt::lab::base64;

// The terminal settings of a device, as `stty -g` would print them.
std::string terminal_settings(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  termios settings{};
  const int rc = ::tcgetattr(fd, &settings);
  ::close(fd);
  if (rc != 0) return std::string("tcgetattr: ") + std::strerror(errno);
  char text[128];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", settings.c_iflag, settings.c_oflag, settings.c_cflag,
                settings.c_lflag, ::cfgetispeed(&settings), ::cfgetospeed(&settings));
  return text;
}

// An ECU that starts a multi-frame answer and vanishes after its first
// consecutive frame, on a raw CAN socket: first frame, the bridge's flow
// control, one consecutive frame, then nothing.
class VanishingEcu {
 public:
  explicit VanishingEcu(const std::string& interface) {
    fd_ = brisolt::lab::open_raw_can(interface);
    thread_ = std::thread([this] { serve(); });
  }
  ~VanishingEcu() {
    finish();
    ::close(fd_);
  }
  VanishingEcu(const VanishingEcu&) = delete;
  VanishingEcu& operator=(const VanishingEcu&) = delete;

  // Waits until the ECU has done its part (or given up on it).
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  // What happened, for the test's messages (after finish()).
  std::string story() const { return story_; }
  bool consecutive_frame_sent() const { return consecutive_sent_; }

 private:
  std::optional<can_frame> next_frame(uint32_t id, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      can_frame frame{};
      if (::recv(fd_, &frame, sizeof frame, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof frame) && frame.can_id == id)
        return frame;
    }
  }

  void send(const std::vector<uint8_t>& data) {
    can_frame frame{};
    frame.can_id = ECU_ANSWER_ID;
    frame.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    if (::write(fd_, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) story_ += " (send failed)";
  }

  void serve() {
    if (!next_frame(ECU_REQUEST_ID, 20s)) {
      story_ = "no request came";
      return;
    }
    send({0x10, 100, 0x62, 0xF1, 0x90, 0x01, 0x02, 0x03});  // first frame of 100 bytes
    const auto flow_control = next_frame(ECU_REQUEST_ID, 5s);
    if (!flow_control || (flow_control->data[0] & 0xF0) != 0x30) {
      story_ = "no flow control came";
      return;
    }
    send({0x21, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A});
    consecutive_sent_ = true;
    story_ = "first frame, flow control, one consecutive frame, then silence";
  }

  int fd_ = -1;
  std::string story_;
  std::atomic<bool> consecutive_sent_{false};
  std::thread thread_;
};

// Ends the runner's stream into the adapter after the bridge has let the
// port go: the runner removes the adapter only once qemu has handed over
// every byte it holds, so someone must read them.
void unplug_reading(LabControl& control) {
  const int fd = ::open(SERIAL_PORT.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  termios raw{};
  if (::tcgetattr(fd, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  std::thread reader([&] {
    char sink[4096];
    for (;;) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) return;
      if (::read(fd, sink, sizeof sink) < 0 && errno != EAGAIN) return;  // the adapter is gone
    }
  });
  std::string failure;
  try {
    control.unplug_adapter();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  reader.join();
  ::close(stop);
  ::close(fd);
  EXPECT_EQ(failure, "");
}

// The links the kernel still holds on the Bluetooth controllers (each is a
// device hciN:<handle> of the Bluetooth class while it lasts).
std::vector<std::string> controller_links() {
  std::vector<std::string> links;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/bluetooth", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find(':') != std::string::npos) links.push_back(name);
  }
  return links;
}

// Ends the peripheral's notification stream, which would otherwise run on
// into the next test (its closing line would be taken for the peripheral's
// answer there), and forgets what it said.
void end_peripheral_stream(BleStack& stack) {
  stack.peripheral->send("stop");
  std::string said;
  while (said != "stopped" && said != "(nothing)") said = stack.peripheral_says();
  EXPECT_EQ(said, "stopped") << "the peripheral did not end its stream";
  while (stack.peripheral->read_line(1s)) {
  }
}

// The CAN receivers the kernel holds for sockets on `interfaces` (the
// entries of the receive lists in /proc/net/can, each with the kind of
// socket that registered it): what is left of a process's CAN sockets once
// it is gone.
size_t can_receivers(const std::vector<std::string>& interfaces) {
  size_t count = 0;
  for (const char* list_name :
       {"rcvlist_all", "rcvlist_fil", "rcvlist_inv", "rcvlist_sff", "rcvlist_eff", "rcvlist_err"}) {
    std::ifstream list(std::string("/proc/net/can/") + list_name);
    std::string line;
    while (std::getline(list, line)) {
      std::istringstream words(line);
      std::string device, last, word;
      words >> device;
      while (words >> word) last = word;
      if (std::find(interfaces.begin(), interfaces.end(), device) != interfaces.end() &&
          (last == "raw" || last == "isotp" || last == "j1939"))
        ++count;
    }
  }
  return count;
}

// Every channel open and busy: serial bytes streaming in, CAN frames on the
// monitor, BLE notifications; ISO-TP and J1939 sessions open. Without a BLE
// stack (`ble` null: the guest has no Bluetooth) every channel but BLE.
class EveryChannelOpen {
 public:
  EveryChannelOpen(BridgeProcess& bridge, BleStack* ble, LabControl& control) : stack_(ble) {
    const auto ok = [&](const json& request) {
      const auto answer = brisolt::lab::ble_call(bridge, request, 30s);
      if (answer["ok"] != true) throw std::runtime_error(request.dump() + " -> " + answer.dump());
    };
    ok({{"id", "serial"}, {"action", "connect_serial"}, {"port", SERIAL_PORT}, {"baudrate", 115200}});
    control.stream_to_guest("0123456789abcdef");
    ok({{"id", "can"}, {"action", "connect_can"}, {"interface", MONITOR_BUS}});
    cangen_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"cangen", MONITOR_BUS, "-g", "2", "-I", "123", "-L", "8", "-D", "i"},
        brisolt::lab::scratch_path("fault-cangen.log"));
    ok({{"id", "isotp"},
        {"action", "connect_isotp"},
        {"interface", ISOTP_BUS},
        {"rxId", ECU_ANSWER_ID},
        {"txId", ECU_REQUEST_ID}});
    ok({{"id", "j1939"}, {"action", "connect_j1939"}, {"interface", J1939_BUS}, {"sourceAddress", TESTER}});
    if (stack_ != nullptr) open_ble(bridge, *stack_);
    // The channels that stream: serial, CAN and BLE.
    const size_t streaming = stack_ != nullptr ? 3 : 2;
    std::set<std::string> channels;
    wait_until(
        [&] {
          for (const auto& line : brisolt::lab::read_events(bridge, 1, 1s)) {
            const auto event = json::parse(line);
            channels.insert(event.value("channel", event.value("event", "")));
          }
          return channels.size() >= streaming;
        },
        20s);
    if (channels.size() < streaming) throw std::runtime_error("not every channel streams");
  }
  ~EveryChannelOpen() { cangen_.reset(); }

  // After the bridge has gone: BlueZ's link to the peripheral (when there is
  // a BLE stack) and the serial port's settings tell whether it closed them
  // on its way out. Prints how long after `left_at` BlueZ called the link down.
  void expect_closed(const std::string& serial_settings_before, Clock::time_point left_at) {
    if (stack_ != nullptr) {
      Bluez bluez;
      // BlueZ calls the link down within seconds (the time is printed); a
      // guest starved by builds beside it has taken over 10.
      EXPECT_TRUE(wait_until(
          [&] {
            return bluez.device_flag(stack_->central(), stack_->peripheral_address, "Connected") ==
                   std::optional(false);
          },
          30s))
          << "the BLE link is still up";
      std::cout << "BLE link down (Device1 Connected false) "
                << std::chrono::duration<double, std::milli>(Clock::now() - left_at).count()
                << " ms after the host left" << std::endl;
    }
    EXPECT_EQ(terminal_settings(SERIAL_PORT), serial_settings_before) << "the serial port's settings were not restored";
    if (stack_ != nullptr) end_peripheral_stream(*stack_);
  }

 private:
  // A link to the peripheral, its notifications streaming at 50/s.
  static void open_ble(BridgeProcess& bridge, BleStack& stack) {
    const auto ok = [&](const json& request) {
      const auto answer = brisolt::lab::ble_call(bridge, request, 30s);
      if (answer["ok"] != true) throw std::runtime_error(request.dump() + " -> " + answer.dump());
    };
    // BlueZ calls an earlier test's link closed before the controllers have
    // ended it; a connect while it still goes down finds the device "already
    // connected" and never completes.
    if (!wait_until([] { return controller_links().empty(); }, 30s))
      throw std::runtime_error("a link of an earlier test is still up: " + controller_links().front());
    const auto linked = brisolt::lab::connect_when_heard(bridge, stack.peripheral_address, 20);
    if (linked["ok"] != true) throw std::runtime_error("connect_ble -> " + linked.dump());
    while (stack.peripheral->read_line(200ms)) {
      // what the peripheral said of earlier links
    }
    ok({{"id", "notify"}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}});
    if (stack.peripheral_says() != "subscribed") throw std::runtime_error("the peripheral was not subscribed");
    stack.peripheral->send("stream 50 20");
  }

  BleStack* stack_;
  std::unique_ptr<BackgroundProcess> cangen_;
};

class FaultMatrixLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    try {
      must_run({"modprobe", "-a", "can-raw", "can-isotp", "can-j1939", "vcan"});
      if (brisolt::lab::bluetooth_in_guest()) stack_.start();
      ready_ = true;
    } catch (const std::exception& e) {
      setup_failure_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    stack_.stop();
    if (brisolt::lab::in_lab_guest()) remove_interfaces({MONITOR_BUS, DOWN_BUS, ISOTP_BUS});
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    ASSERT_TRUE(ready_) << "the lab stack did not come up: " << setup_failure_;
    // The CAN monitor and ISO-TP interfaces are fresh for every test (some
    // tests delete or stop them); the J1939 session's is made once and left
    // in place, as in the J1939 suite.
    remove_interfaces({MONITOR_BUS, DOWN_BUS, ISOTP_BUS});
    std::vector<std::string> commands;
    for (const auto& name : {MONITOR_BUS, DOWN_BUS, ISOTP_BUS}) {
      commands.push_back("link add dev " + name + " type vcan");
      commands.push_back("link set " + name + " up");
    }
    if (::if_nametoindex(J1939_BUS.c_str()) == 0) {
      commands.push_back("link add dev " + J1939_BUS + " type vcan");
      commands.push_back("link set " + J1939_BUS + " up");
    }
    ip_batch(commands);
    control_ = std::make_unique<LabControl>();
    control_->plug_adapter();
    ASSERT_TRUE(wait_until([] { return fs::exists(SERIAL_PORT); }, 20s)) << "the USB serial adapter is not there";
    control_->drain();
  }

  void TearDown() override {
    if (control_) control_->plug_adapter();
    if (fresh_stack_wanted_) {
      // bluetoothd killed mid-link leaves the controllers holding links that
      // the new bluetoothd does not know: later connects and disconnects
      // then hang on them ("already connected", "No matching connection"
      // in bluetoothd.log). The next test gets a fresh stack.
      stack_.stop();
      try {
        stack_.start();
      } catch (const std::exception& e) {
        ready_ = false;
        setup_failure_ = std::string("the fresh stack after bluetoothd was killed: ") + e.what();
      }
    }
  }

  static void remove_interfaces(const std::vector<std::string>& names) {
    std::vector<std::string> commands;
    for (const auto& name : names)
      if (::if_nametoindex(name.c_str()) != 0) commands.push_back("link del dev " + name);
    if (!commands.empty()) ip_batch(commands, false);
  }

  static json call(BridgeProcess& bridge, const json& request, std::chrono::milliseconds limit = 30s) {
    return brisolt::lab::ble_call(bridge, request, limit);
  }

  static void expect_ok(BridgeProcess& bridge, const json& request) {
    const auto answer = call(bridge, request);
    EXPECT_EQ(answer["ok"], true) << request.dump() << " -> " << answer.dump();
  }

  // The counts of an idle bridge: after a first request, so that what
  // start-up makes lazily (the line writer) is there.
  static ProcessCounts idle_counts(BridgeProcess& bridge) {
    expect_ok(bridge, {{"id", "idle"}, {"action", "status"}});
    return process_counts(bridge.pid());
  }

  // Keeps serving: a status request is answered.
  static void expect_serving(BridgeProcess& bridge) {
    const auto answer = call(bridge, {{"id", "serving"}, {"action", "status"}}, 10s);
    EXPECT_EQ(answer["ok"], true) << "the bridge stopped serving: " << answer.dump();
  }

  // A failure whose message carries the system's text for one of `errors`.
  static void expect_system_failure(const json& answer, std::initializer_list<int> errors, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(answer["ok"], false) << answer.dump();
    const auto message = answer["error"]["message"].get<std::string>();
    bool found = false;
    for (const int error : errors) found |= message.find(std::strerror(error)) != std::string::npos;
    EXPECT_TRUE(found) << answer.dump();
    std::cout << what << ": " << answer["error"].dump() << std::endl;
  }

  // Nothing at all on the bridge's output for `quiet`.
  static void expect_no_line(BridgeProcess& bridge, std::chrono::milliseconds quiet, const std::string& after) {
    EXPECT_TRUE(bridge.take_events().empty()) << "an event followed " << after;
    const auto line = bridge.read_line(quiet);
    EXPECT_EQ(line, std::nullopt) << "a line followed " << after;
  }

  // Drains the output of events for a while: whatever is on its way when a
  // fault strikes.
  static size_t drain_events(BridgeProcess& bridge, std::chrono::milliseconds quiet) {
    size_t count = bridge.take_events().size();
    while (bridge.read_line(quiet)) ++count;
    return count;
  }

  static void expect_ends(BridgeProcess& bridge, int status_expected) {
    bridge.close_stdin();
    const auto status = bridge.wait(10s);
    ASSERT_TRUE(status) << "the bridge did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == status_expected) << "wait status " << *status;
  }

  static json connect_serial() {
    return {{"id", "serial"}, {"action", "connect_serial"}, {"port", SERIAL_PORT}, {"baudrate", 115200}};
  }

  enum class HostLeaves { by_closing_output, by_ending_input, by_ending_input_unread, by_sigterm };

  // Every channel open and busy, then the host leaves: the bridge ends with
  // `expected_status` (by SIGTERM for by_sigterm), having closed its
  // channels on its way out.
  void leave_with_every_channel_open(HostLeaves how, int expected_status) {
    const std::string serial_settings = terminal_settings(SERIAL_PORT);
    const std::vector<std::string> buses = {MONITOR_BUS, ISOTP_BUS, J1939_BUS};
    J1939Node node(J1939_BUS, NODE_NAME, NODE_ADDRESS, {}, false);
    const size_t receivers_before = can_receivers(buses);
    BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
    std::optional<EveryChannelOpen> open;
    ASSERT_NO_THROW(open.emplace(bridge, brisolt::lab::bluetooth_in_guest() ? &stack_ : nullptr, *control_));
    std::cout << "every channel open: " << process_counts(bridge.pid()) << "; CAN receivers " << receivers_before
              << " -> " << can_receivers(buses) << std::endl;
    EXPECT_GT(can_receivers(buses), receivers_before) << "the bridge's CAN sockets are not seen";

    if (how == HostLeaves::by_ending_input_unread) {
      // The host stops reading until the bridge's output is full and stays
      // full, then asks for a scan (BlueZ's calls while the notifications
      // wait; without Bluetooth the scan's refusal, answered at once, waits
      // behind the full output all the same) and closes its input without
      // reading the answer.
      size_t last = 0;
      int steady = 0;
      ASSERT_TRUE(wait_until(
          [&] {
            const size_t now = bridge.unread_output();
            steady = (now == last && now > 0) ? steady + 1 : 0;
            last = now;
            return steady >= 25;  // half a second
          },
          30s))
          << "the output never filled";
      bridge.send(json{{"id", "pending"}, {"action", "scan_ble"}, {"timeoutSeconds", 1}}.dump());
    }
    const auto left_at = Clock::now();
    std::optional<int> status;
    if (how == HostLeaves::by_closing_output) {
      bridge.close_stdout();
      status = bridge.wait(20s);
    } else if (how == HostLeaves::by_ending_input_unread) {
      bridge.close_stdin();
      status = bridge.wait(20s);
    } else {
      if (how == HostLeaves::by_sigterm)
        bridge.signal(SIGTERM);
      else
        bridge.close_stdin();
      // Events still on their way are read, as a host does, until the output
      // ends; the last line is whole.
      const std::string rest = bridge.read_rest(20s);
      if (!rest.empty()) {
        EXPECT_EQ(rest.back(), '\n') << "a broken line at the end of the output";
      }
    }
    const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - left_at).count();
    if (!status) status = bridge.wait(1s);
    ASSERT_TRUE(status) << "the bridge did not end";
    if (how == HostLeaves::by_sigterm)
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    else
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == expected_status) << "wait status " << *status;
    const char* what = how == HostLeaves::by_closing_output        ? "standard output closed"
                       : how == HostLeaves::by_sigterm             ? "SIGTERM"
                       : how == HostLeaves::by_ending_input_unread ? "end of input, a request pending, output unread"
                                                                   : "end of input";
    std::cout << what << " -> " << (WIFSIGNALED(*status) ? "ended by signal " : "exit ")
              << (WIFSIGNALED(*status) ? WTERMSIG(*status)
                  : WIFEXITED(*status) ? WEXITSTATUS(*status)
                                       : -1)
              << " after " << took_ms << " ms" << std::endl;
    EXPECT_EQ(bridge.stderr_text(), "");
    RecordProperty("exit_ms", std::to_string(took_ms));
    // A host that closed the input and reads nothing is given a second, then
    // the release runs as at the end of input (0.1-0.7 s in a starved guest).
    if (how == HostLeaves::by_ending_input_unread) {
      EXPECT_LT(took_ms, 3000) << "the bridge waited on a host that is gone";
    }
    EXPECT_EQ(can_receivers(buses), receivers_before) << "CAN sockets outlived the bridge";
    open->expect_closed(serial_settings, left_at);
    unplug_reading(*control_);
    if (how == HostLeaves::by_sigterm && brisolt::lab::bluetooth_in_guest()) {
      // Let go by BlueZ, the peripheral advertises again and a new scan finds it.
      BridgeProcess next(brisolt::lab::BRIDGE_BINARY);
      EXPECT_TRUE(brisolt::lab::scan_until_heard(next, stack_.peripheral_address))
          << "the peripheral is not heard after the bridge was stopped";
    }
  }

  static inline BleStack stack_;
  static inline bool ready_ = false;
  static inline std::string setup_failure_;
  std::unique_ptr<LabControl> control_;
  bool fresh_stack_wanted_ = false;
};

TEST_F(FaultMatrixLab, UsbAdapterUnpluggedMidStreamThenPluggedBack) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto before = idle_counts(bridge);

  expect_ok(bridge, connect_serial());
  control_->stream_to_guest("0123456789abcdef");
  ASSERT_GE(brisolt::lab::read_events(bridge, 5, 20s).size(), 5u) << "the stream did not start";
  control_->unplug_adapter();
  ASSERT_TRUE(wait_until([] { return !fs::exists(SERIAL_PORT); }, 20s));
  drain_events(bridge, 1500ms);

  expect_serving(bridge);
  expect_system_failure(call(bridge, {{"id", 2}, {"action", "write_serial"}, {"data", "AAEC"}}), {EIO, ENODEV, ENXIO},
                        "write_serial after the unplug");
  expect_ok(bridge, {{"id", 3}, {"action", "disconnect_serial"}});
  expect_no_line(bridge, 1s, "disconnect_serial");
  EXPECT_EQ(process_counts(bridge.pid()), before) << "after the unplugged port's disconnect";

  // Plugged back: a new connect works, both ways.
  control_->plug_adapter();
  ASSERT_TRUE(wait_until([] { return fs::exists(SERIAL_PORT); }, 20s));
  control_->drain();
  expect_ok(bridge, connect_serial());
  control_->send_to_guest("after the replug");
  std::string arrived;
  const auto set_aside = bridge.take_events();  // events that came before the last response
  for (size_t i = 0; arrived.size() < 16; ++i) {
    const auto line = i < set_aside.size() ? std::optional(set_aside[i]) : bridge.read_line(10s);
    if (!line) break;
    const auto bytes = brisolt::host_link::decode_base64_strict(json::parse(*line)["data"].get<std::string>());
    arrived.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(arrived, "after the replug");
  expect_ok(bridge, {{"id", 4}, {"action", "write_serial"}, {"data", base64({'o', 'k'})}});
  EXPECT_EQ(control_->expect_from_guest(2, 5000ms), "ok");
  expect_ok(bridge, {{"id", 5}, {"action", "disconnect_serial"}});
  expect_no_line(bridge, 500ms, "the second disconnect_serial");
  EXPECT_EQ(process_counts(bridge.pid()), before) << "after the second disconnect";
  expect_ends(bridge, 0);
}

TEST_F(FaultMatrixLab, CanInterfaceDeletedAndAnotherSetDownMidMonitor) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto before = idle_counts(bridge);

  for (const bool deleted : {true, false}) {
    const std::string bus = deleted ? MONITOR_BUS : DOWN_BUS;
    SCOPED_TRACE(bus + (deleted ? " deleted" : " set down"));
    expect_ok(bridge, {{"id", "can"}, {"action", "connect_can"}, {"interface", bus}});
    BackgroundProcess cangen({"cangen", bus, "-g", "2", "-I", "123", "-L", "8", "-D", "i"},
                             brisolt::lab::scratch_path("fault-cangen.log"));
    ASSERT_GE(brisolt::lab::read_events(bridge, 20, 10s).size(), 20u) << "the monitor saw no frames";
    if (deleted) {
      must_run({"ip", "link", "del", "dev", bus});
    } else {
      must_run({"ip", "link", "set", bus, "down"});
    }
    cangen.end();
    drain_events(bridge, 1s);
    expect_serving(bridge);
    // The channel's next action: a connect to the interface as it now is.
    expect_system_failure(call(bridge, {{"id", "again"}, {"action", "connect_can"}, {"interface", bus}}),
                          {deleted ? ENODEV : ENETDOWN}, "connect_can after the fault");
    expect_ok(bridge, {{"id", "bye"}, {"action", "disconnect_can"}});
    if (!deleted) {
      // Up again, frames on the bus reach nobody: the monitor is gone.
      must_run({"ip", "link", "set", bus, "up"});
      must_run({"cansend", bus, "123#0102"});
    }
    expect_no_line(bridge, 1s, "disconnect_can");
    EXPECT_EQ(process_counts(bridge.pid()), before);
  }
  expect_ends(bridge, 0);
}

TEST_F(FaultMatrixLab, IsotpResponderGoneMidMultiFrameAnswer) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto before = idle_counts(bridge);
  expect_ok(bridge, {{"id", "isotp"},
                     {"action", "connect_isotp"},
                     {"interface", ISOTP_BUS},
                     {"rxId", ECU_ANSWER_ID},
                     {"txId", ECU_REQUEST_ID},
                     {"timeoutSeconds", 3}});
  const auto read_vin = json{{"id", "vin"}, {"action", "request_isotp"}, {"data", base64({0x22, 0xF1, 0x90})}};
  {
    VanishingEcu ecu(ISOTP_BUS);
    // The kernel gives up on the missing consecutive frames after its own
    // one second and reports it on the bridge's receive.
    expect_system_failure(call(bridge, read_vin), {ETIMEDOUT, ECOMM}, "request_isotp with the answer cut short");
    ecu.finish();
    EXPECT_TRUE(ecu.consecutive_frame_sent()) << ecu.story();
  }
  expect_serving(bridge);
  // Nobody answers now: the next request times out, with the session's words.
  const auto unanswered = call(bridge, read_vin);
  EXPECT_EQ(unanswered["error"]["message"], "Linux ISO-TP diagnostic response timed out.") << unanswered.dump();
  {
    Ecu ecu(ISOTP_BUS, ECU_REQUEST_ID, ECU_ANSWER_ID);
    const auto answered = call(bridge, read_vin);
    EXPECT_EQ(answered["result"]["bytes"], 4095) << "the session works again: " << answered.dump();
  }
  expect_ok(bridge, {{"id", "bye"}, {"action", "disconnect_isotp"}});
  expect_no_line(bridge, 500ms, "disconnect_isotp");
  EXPECT_EQ(process_counts(bridge.pid()), before);
  expect_ends(bridge, 0);
}

TEST_F(FaultMatrixLab, J1939InterfaceDeletedMidCollection) {
  remove_interfaces({J1939_GONE_BUS});
  ip_batch({"link add dev " + J1939_GONE_BUS + " type vcan", "link set " + J1939_GONE_BUS + " up"});
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto before = idle_counts(bridge);
  expect_ok(bridge,
            {{"id", "j1939"}, {"action", "connect_j1939"}, {"interface", J1939_GONE_BUS}, {"sourceAddress", TESTER}});
  const json dm1 = {{"id", "dm1"},
                    {"action", "request_j1939"},
                    {"requestedPgn", brisolt::lab::DM1},
                    {"targetAddress", 255},
                    {"timeoutSeconds", 4}};
  {
    // The node answers at once; the collection runs on to its time-out,
    // and the interface is deleted in the middle of it.
    J1939Node node(J1939_GONE_BUS, NODE_NAME, NODE_ADDRESS, {{brisolt::lab::DM1, brisolt::lab::counting_bytes(1, 20)}},
                   false);
    bridge.send(dm1.dump());
    std::this_thread::sleep_for(1500ms);
    must_run({"ip", "link", "del", "dev", J1939_GONE_BUS});
  }
  const auto line = bridge.read_line(10s);
  ASSERT_TRUE(line) << "no answer to the collection cut short";
  expect_system_failure(json::parse(*line), {ENETDOWN, ENODEV}, "request_j1939 when the interface went");
  expect_serving(bridge);
  expect_system_failure(call(bridge, dm1), {ENETDOWN, ENODEV, EBADFD}, "the next request_j1939");
  expect_ok(bridge, {{"id", "bye"}, {"action", "disconnect_j1939"}});
  expect_no_line(bridge, 500ms, "disconnect_j1939");
  EXPECT_EQ(process_counts(bridge.pid()), before);
  expect_ends(bridge, 0);
}

TEST_F(FaultMatrixLab, BluetoothdKilledMidNotifyThenStartedAgain) {
  BRISOLT_LAB_NEEDS_BLUETOOTH();
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  // The BLE session (its bus connection and event loop) lives from the
  // first BLE action to the end: the counts to return to are taken then.
  ASSERT_TRUE(brisolt::lab::scan_until_heard(bridge, stack_.peripheral_address));
  const auto before = idle_counts(bridge);
  ASSERT_EQ(brisolt::lab::connect_when_heard(bridge, stack_.peripheral_address, 20)["ok"], true);
  expect_ok(bridge, {{"id", 2}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}});
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");
  stack_.peripheral->send("stream 50 20");
  ASSERT_GE(brisolt::lab::read_events(bridge, 10, 20s).size(), 10u) << "no notifications came";

  fresh_stack_wanted_ = true;
  stack_.bluetoothd->end(SIGKILL);
  stack_.peripheral.reset();  // its registrations went with bluetoothd
  drain_events(bridge, 1s);
  expect_serving(bridge);
  const auto write =
      call(bridge, {{"id", 3}, {"action", "write_ble"}, {"characteristicUuid", CONTROL_POINT}, {"data", "AQ=="}});
  EXPECT_EQ(write["error"]["message"], "No BLE device is connected.") << write;
  const auto scan = brisolt::lab::ble_scan(bridge, 1);
  EXPECT_EQ(scan["error"]["code"], "BLUETOOTH_UNAVAILABLE") << scan;
  std::cout << "scan_ble without bluetoothd: " << scan["error"].dump() << std::endl;
  expect_ok(bridge, {{"id", 4}, {"action", "disconnect_ble"}});
  expect_no_line(bridge, 1s, "disconnect_ble");

  stack_.start_bluetoothd();
  stack_.start_peripheral();
  ASSERT_TRUE(brisolt::lab::scan_until_heard(bridge, stack_.peripheral_address)) << "BlueZ is back";
  ASSERT_EQ(brisolt::lab::connect_when_heard(bridge, stack_.peripheral_address, 20)["ok"], true);
  expect_ok(bridge, {{"id", 5}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}});
  ASSERT_EQ(stack_.peripheral_says(), "subscribed");
  stack_.peripheral->send("notify 3");
  const auto events = brisolt::lab::read_events(bridge, 3, 10s);
  EXPECT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_TRUE(decode_notification(event)) << event;
  expect_ok(bridge, {{"id", 6}, {"action", "disconnect_ble"}});
  expect_no_line(bridge, 1s, "the second disconnect_ble");
  while (stack_.peripheral->read_line(500ms)) {
  }
  EXPECT_EQ(process_counts(bridge.pid()), before);
  expect_ends(bridge, 0);
}

TEST_F(FaultMatrixLab, HostClosesStandardOutputWhileEventsFlow) {
  leave_with_every_channel_open(HostLeaves::by_closing_output, 1);
}

TEST_F(FaultMatrixLab, EndOfInputWithEveryChannelOpen) {
  leave_with_every_channel_open(HostLeaves::by_ending_input, 0);
}

// The answer to the pending request cannot be delivered: a failure status.
TEST_F(FaultMatrixLab, EndOfInputWithEveryChannelStreamingToAHostThatReadsNothing) {
  leave_with_every_channel_open(HostLeaves::by_ending_input_unread, 1);
}

TEST_F(FaultMatrixLab, SigtermWithEveryChannelOpenReleasesThemAll) {
  leave_with_every_channel_open(HostLeaves::by_sigterm, 0);
}

// The host drops the BLE link while notifications stream and stops the
// bridge right after (SIGTERM), the disconnect still under way: the signal
// comes 0 to 11 ms after the request, across the rounds, while the
// disconnect lets the link's callbacks go or just before or after. Each time
// the bridge ends by the signal within its shutdown limit (0.9 s; the bound
// leaves a starved guest room), and BlueZ calls the link down.
TEST_F(FaultMatrixLab, SigtermRightAfterDisconnectBleWithNotificationsFlowing) {
  BRISOLT_LAB_NEEDS_BLUETOOTH();
  constexpr int ROUNDS = 12;
  std::vector<double> took;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(wait_until([] { return controller_links().empty(); }, 30s))
        << "a link of the last round is still up: " << controller_links().front();
    BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
    const auto linked = brisolt::lab::connect_when_heard(bridge, stack_.peripheral_address, 20);
    ASSERT_EQ(linked["ok"], true) << linked.dump();
    while (stack_.peripheral->read_line(200ms)) {
      // what the peripheral said of the last round's link
    }
    expect_ok(bridge, {{"id", "notify"}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}});
    ASSERT_EQ(stack_.peripheral_says(), "subscribed");
    stack_.peripheral->send("stream 200 20");
    ASSERT_GE(brisolt::lab::read_events(bridge, 10, 20s).size(), 10u) << "no notifications came";

    bridge.send(json{{"id", "bye"}, {"action", "disconnect_ble"}}.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    const auto signalled_at = Clock::now();
    bridge.signal(SIGTERM);
    const std::string rest = bridge.read_rest(10s);
    const auto status = bridge.wait(1s);
    const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled_at).count();
    ASSERT_TRUE(status) << "the bridge did not end (killed)";
    took.push_back(took_ms);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    EXPECT_LT(took_ms, 3000) << "the bridge outlasted its shutdown limit";
    if (!rest.empty()) {
      EXPECT_EQ(rest.back(), '\n') << "a broken line at the end of the output";
    }
    EXPECT_EQ(bridge.stderr_text(), "");
    Bluez bluez;
    EXPECT_TRUE(wait_until(
        [&] {
          return bluez.device_flag(stack_.central(), stack_.peripheral_address, "Connected") == std::optional(false);
        },
        30s))
        << "the BLE link is still up";
    end_peripheral_stream(stack_);
  }
  std::ostringstream line;
  for (const double ms : took) line << " " << static_cast<int>(ms);
  std::cout << "SIGTERM right after disconnect_ble, " << took.size() << " rounds: ended after (ms)" << line.str()
            << "; slowest " << static_cast<int>(*std::max_element(took.begin(), took.end())) << " ms" << std::endl;
  RecordProperty("slowest_ms", std::to_string(*std::max_element(took.begin(), took.end())));
}

}  // namespace
