// The two host clients (clients/python, clients/node) in the guest, each
// with the bridge under test as its --bridge and the lab's own peers: the
// examples a host developer starts from (read_vin against the lab's ECU,
// can_log beside candump on the same bus, ble_notify against the lab's
// peripheral), and a short run of every channel as a host drives it
// (clients/python/tests/lab/channels.py and clients/node/test/lab/channels.mjs,
// which print one line per step; one table of expected lines serves both).
//
// The arm64 guest has neither Node.js nor a Python of its processor: the
// suite runs in the x86-64 guest only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ble_stack.hpp"
#include "bridge_process.hpp"
#include "can_monitor_lab.hpp"
#include "isotp_ecu.hpp"
#include "j1939_node.hpp"
#include "lab_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisolt::lab::BackgroundProcess;
using brisolt::lab::BleStack;
using brisolt::lab::Bytes;
using brisolt::lab::Ecu;
using brisolt::lab::J1939Node;
using brisolt::testing::BridgeProcess;
using Clock = std::chrono::steady_clock;

const fs::path CLIENTS = BRISOLT_CLIENTS_DIR;
const std::string NODE_BUILD_HINT = "build the Node client first: cd clients/node && npm ci && npm run build";

// The suite's interfaces: a CAN FD sized vcan for the monitor, one for
// ISO-TP and one for J1939 (left in place: deleting a device that J1939
// sockets have used can wait for ever on this kernel).
const char* const CAN_BUS = "clientcan0";
const char* const ISOTP_BUS = "clienttp0";
const char* const J1939_BUS = "clientj0";

const std::string VIN = "1HGBH41JXMN109186";
constexpr uint8_t NODE = 0x80;
constexpr uint8_t TESTER = 0xF9;
constexpr uint64_t NODE_NAME = 0x8000A1B2C3D40011ULL;
const Bytes NODE_DM1 = brisolt::lab::counting_bytes(0xA0, 20);  // by the transport protocol

struct Client {
  std::string label;
  std::string program;
  fs::path examples;              // their folder
  std::string extension;          // of an example's file
  fs::path channels;              // its channel script
  std::optional<fs::path> needs;  // a file that must exist first (the built package)
};

std::ostream& operator<<(std::ostream& out, const Client& client) { return out << client.label; }

const std::vector<Client> CLIENT_TABLE = {
    {"python", "/usr/bin/python3", CLIENTS / "python/examples", ".py", CLIENTS / "python/tests/lab/channels.py",
     std::nullopt},
    {"node", "node", CLIENTS / "node/examples", ".mjs", CLIENTS / "node/test/lab/channels.mjs",
     CLIENTS / "node/dist/esm/index.js"},
};

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// What one run of a client's script wrote and how it ended.
struct ClientRun {
  std::vector<std::string> lines;
  std::optional<int> status;  // the raw wait status
  std::string errors;         // its standard error
  bool exited_ok() const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }
};

std::ostream& operator<<(std::ostream& out, const ClientRun& run) {
  out << "\n--- standard output:\n";
  for (const auto& line : run.lines) out << line << "\n";
  out << "--- standard error:\n" << run.errors << "--- wait status: ";
  if (run.status)
    out << *run.status;
  else
    out << "(still running: killed)";
  return out << "\n";
}

// Runs `program arguments...` until its output ends (at most `limit`),
// giving each line to `react` as it comes, so the test can play the other
// side of a step (send frames once the monitor is open, say).
ClientRun run_client(const std::string& program, const std::vector<std::string>& arguments,
                     const std::function<void(const std::string&)>& react, std::chrono::seconds limit = 120s) {
  BridgeProcess process(program, {}, BridgeProcess::Input::pipe, arguments);
  ClientRun run;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = process.read_line(left);
    if (!line) break;
    run.lines.push_back(*line);
    if (react) react(*line);
  }
  run.status = process.wait(10s);
  run.errors = process.stderr_text();
  return run;
}

// One CAN or CAN FD frame for a raw socket; `id` with its flag bits.
struct Frame {
  uint32_t id;
  Bytes data;
  bool fd = false;
  uint8_t fd_flags = 0;
  uint8_t remote_length = 0;  // a remote request's length
};

void send_frames(const std::string& interface, const std::vector<Frame>& frames) {
  const int on = 1;
  const int fd = brisolt::lab::open_raw_can(interface, 0, {{SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on}});
  for (const auto& f : frames) {
    canfd_frame frame{};
    frame.can_id = f.id;
    frame.len = static_cast<uint8_t>(f.id & CAN_RTR_FLAG ? f.remote_length : f.data.size());
    frame.flags = f.fd_flags;
    std::copy(f.data.begin(), f.data.end(), frame.data);
    const size_t size = f.fd ? CANFD_MTU : CAN_MTU;
    EXPECT_EQ(::write(fd, &frame, size), static_cast<ssize_t>(size)) << std::strerror(errno);
  }
  ::close(fd);
}

// The raw CAN sockets bound to `interface` (entries of the kernel's receive
// lists), to tell when a program has opened its monitor.
size_t raw_receivers(const std::string& interface) {
  size_t count = 0;
  for (const char* list : {"rcvlist_all", "rcvlist_fil", "rcvlist_inv", "rcvlist_sff", "rcvlist_eff"}) {
    std::ifstream in(std::string("/proc/net/can/") + list);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string device, word, last;
      words >> device;
      while (words >> word) last = word;
      if (device == interface && last == "raw") ++count;
    }
  }
  return count;
}

// The links the kernel still holds on the Bluetooth controllers (a device
// hciN:<handle> each): a connect waits until the last link is gone.
bool controllers_hold_no_link() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/bluetooth", ec))
    if (entry.path().filename().string().find(':') != std::string::npos) return false;
  return true;
}

bool on_arm64() {
  utsname names{};
  return ::uname(&names) == 0 && std::string(names.machine) == "aarch64";
}

// One expected line of a channel script: its exact text, or a notification
// of the peripheral's stream (checked by what it holds).
struct Expected {
  std::string text;
  bool notification = false;
};

Expected notification() { return {"", true}; }

class ClientLab : public ::testing::TestWithParam<Client> {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest() || on_arm64()) return;
    try {
      brisolt::lab::must_run({"modprobe", "-a", "can-raw", "can-isotp", "can-j1939", "vcan"});
      std::vector<std::string> commands;
      for (const char* name : {CAN_BUS, ISOTP_BUS, J1939_BUS})
        if (::if_nametoindex(name) == 0) commands.push_back(std::string("link add dev ") + name + " type vcan");
      commands.push_back(std::string("link set ") + CAN_BUS + " mtu 72");
      for (const char* name : {CAN_BUS, ISOTP_BUS, J1939_BUS})
        commands.push_back(std::string("link set ") + name + " up");
      brisolt::lab::ip_batch(commands);
      node_ = std::make_unique<J1939Node>(J1939_BUS, NODE_NAME, NODE,
                                          std::map<uint32_t, Bytes>{{brisolt::lab::DM1, NODE_DM1}}, false);
      if (brisolt::lab::bluetooth_in_guest()) {
        stack_.start();
        ble_ready_ = true;
      }
    } catch (const std::exception& e) {
      setup_failure_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    stack_.stop();
    node_.reset();
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    if (on_arm64())
      GTEST_SKIP() << "the arm64 guest has no Node.js and no arm64 Python to run the host clients; "
                      "they run in the x86-64 guest";
    ASSERT_EQ(setup_failure_, "") << "the suite's peers did not come up";
    if (GetParam().needs && !fs::exists(*GetParam().needs)) FAIL() << NODE_BUILD_HINT;
  }

  // The other side of the BLE steps: the peripheral up, no link of an
  // earlier test left in the controllers.
  void need_ble() {
    BRISOLT_LAB_NEEDS_BLUETOOTH();
    ASSERT_TRUE(ble_ready_) << "the BLE stack did not come up";
    ASSERT_TRUE(brisolt::lab::wait_until(controllers_hold_no_link, 15s)) << "a link of an earlier test stays up";
    // What the peripheral said after an earlier test ended is not this test's.
    for (const auto& line : peripheral_says_next(0))
      std::cout << "the peripheral said before the test: " << line << std::endl;
  }

  // An example's run: its arguments after the bridge's.
  ClientRun run_example(const std::string& stem, std::vector<std::string> arguments) const {
    const auto script = GetParam().examples / (stem + GetParam().extension);
    arguments.insert(arguments.begin(), {script.string(), "--bridge", brisolt::lab::BRIDGE_BINARY});
    return run_client(GetParam().program, arguments, {});
  }

  // The channel script's run for `channel`.
  ClientRun run_channel(const std::string& channel, std::vector<std::string> arguments,
                        const std::function<void(const std::string&)>& react = {}) const {
    arguments.insert(arguments.begin(),
                     {GetParam().channels.string(), "--bridge", brisolt::lab::BRIDGE_BINARY, channel});
    return run_client(GetParam().program, arguments, react);
  }

  // Notification values as a client printed them (hexadecimal): those the
  // peripheral sent after `asked`, each once and in order. Each holds its
  // sequence number, which goes up by one, and its send time (the test's
  // CLOCK_MONOTONIC too).
  static void expect_notifications(const std::vector<std::string>& values, uint64_t asked) {
    std::optional<uint32_t> first;
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string& value = values[i];
      ASSERT_EQ(value.size(), 24u) << "12 bytes: " << value;
      Bytes bytes;
      for (size_t k = 0; k < 24; k += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(value.substr(k, 2), nullptr, 16)));
      uint32_t sequence = 0;
      uint64_t sent_ns = 0;
      std::memcpy(&sequence, bytes.data(), 4);
      std::memcpy(&sent_ns, bytes.data() + 4, 8);
      if (!first) first = sequence;
      EXPECT_EQ(sequence, *first + i) << "each value once, in order";
      EXPECT_GE(sent_ns, asked) << "a value sent before the test asked for it";
      EXPECT_LE(sent_ns, brisolt::lab::monotonic_ns());
    }
  }

  // Lines against the table: exact lines, and notifications of the
  // peripheral sent after `asked`.
  static void expect_lines(const ClientRun& run, const std::vector<Expected>& table, uint64_t asked = 0) {
    EXPECT_TRUE(run.exited_ok()) << run;
    ASSERT_EQ(run.lines.size(), table.size()) << run;
    std::vector<std::string> values;
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].notification) {
        const std::string prefix = "notification -> ";
        ASSERT_EQ(run.lines[i].rfind(prefix, 0), 0u) << "line " << i + 1 << run;
        values.push_back(run.lines[i].substr(prefix.size()));
      } else {
        EXPECT_EQ(run.lines[i], table[i].text) << "line " << i + 1 << run;
      }
    }
    expect_notifications(values, asked);
  }

  // When `line` begins with `prefix`: the peripheral's subscription, then
  // `count` notifications; `asked` is when they were asked for.
  static void notify_after(const std::string& line, const std::string& prefix, int count, uint64_t& asked) {
    if (line.rfind(prefix, 0) != 0) return;
    EXPECT_EQ(stack_.peripheral_says(), "subscribed");
    asked = brisolt::lab::monotonic_ns();
    stack_.peripheral->send("notify " + std::to_string(count));
    EXPECT_EQ(stack_.peripheral_says(), "sent " + std::to_string(count));
  }

  // What the peripheral says next: `count` lines (each within 10 s), and
  // any more that follow within 300 ms.
  static std::vector<std::string> peripheral_says_next(size_t count) {
    std::vector<std::string> said;
    while (said.size() < count) {
      auto line = stack_.peripheral->read_line(10s);
      if (!line) break;
      said.push_back(*line);
    }
    while (auto line = stack_.peripheral->read_line(300ms)) said.push_back(*line);
    return said;
  }

  static inline std::unique_ptr<J1939Node> node_;
  static inline BleStack stack_;
  static inline bool ble_ready_ = false;
  static inline std::string setup_failure_;
};

// --- the examples -----------------------------------------------------------

TEST_P(ClientLab, ReadVinExamplePrintsTheVinOfTheEcusMultiFrameAnswer) {
  const struct {
    uint32_t request_id, answer_id;  // as the ECU binds them
    std::vector<std::string> arguments;
  } cases[] = {
      {0x7E0, 0x7E8, {}},  // the example's defaults
      {CAN_EFF_FLAG | 0x18DA10F1, CAN_EFF_FLAG | 0x18DAF110, {"--request-id", "18DA10F1", "--response-id", "18DAF110"}},
  };
  for (const auto& c : cases) {
    Ecu ecu(ISOTP_BUS, c.request_id, c.answer_id, {}, std::nullopt, 0xA1, VIN);
    std::vector<std::string> arguments = {"--interface", ISOTP_BUS};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto run = run_example("read_vin", arguments);
    EXPECT_TRUE(run.exited_ok()) << run;
    EXPECT_EQ(run.lines, std::vector<std::string>{"VIN: " + VIN}) << run;
    EXPECT_EQ(ecu.requests(), std::vector<Bytes>{Bytes({0x09, 0x02})});
  }
}

// candump's lines hold what its format has beyond the one line per frame:
// a frame without data ends after "[0] ", and once candump has seen a
// 29-bit frame it right-aligns 11-bit identifiers to eight columns. The
// frames are in an order that shows both.
TEST_P(ClientLab, CanLogExamplePrintsTheLinesCandumpPrintsForTheSameFrames) {
  const std::vector<Frame> frames = {
      {0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {0x7FF, {}},
      {0x000, {0x01}},
      {CAN_EFF_FLAG | 0x12345678, {0xDE, 0xAD, 0xBE, 0xEF}},
      {CAN_EFF_FLAG | 0x00000001, {}},
      {CAN_EFF_FLAG | 0x1FFFFFFF, {0, 1, 2, 3, 4, 5, 6, 7}},
      {CAN_RTR_FLAG | 0x321, {}, false, 0, 3},
      {0x456, brisolt::lab::counting_bytes(0xC0, 12), true, CANFD_BRS},
      {0x0AB, brisolt::lab::counting_bytes(0x10, 8), true, 0},
      {CAN_EFF_FLAG | 0x1ABCDEF0, brisolt::lab::counting_bytes(0x00, 64), true, CANFD_BRS | CANFD_ESI},
  };
  const std::string count = std::to_string(frames.size());
  const size_t before = raw_receivers(CAN_BUS);
  const std::string candump_log = brisolt::lab::scratch_path("client_candump_" + GetParam().label + ".log");
  BackgroundProcess candump({"candump", "-n", count, CAN_BUS}, candump_log);
  ASSERT_TRUE(brisolt::lab::wait_until([&] { return raw_receivers(CAN_BUS) >= before + 1; }, 10s))
      << "candump did not open its socket";

  // The frames go out once the example's monitor is open too.
  std::atomic<bool> sent{false}, ended{false};
  std::thread watcher([&] {
    brisolt::lab::wait_until([&] { return ended || raw_receivers(CAN_BUS) >= before + 2; }, 60s);
    if (ended) return;
    send_frames(CAN_BUS, frames);
    sent = true;
  });
  const auto run = run_example("can_log", {"--interface", CAN_BUS, "--count", count});
  ended = true;
  watcher.join();
  ASSERT_TRUE(sent) << "the example never opened its monitor" << run;
  EXPECT_TRUE(candump.wait(10s)) << "candump did not see " << count << " frames";
  EXPECT_TRUE(run.exited_ok()) << run;

  std::vector<std::string> expected;
  std::istringstream log(brisolt::lab::read_file(candump_log));
  for (std::string line; std::getline(log, line);) expected.push_back(line);
  ASSERT_EQ(expected.size(), frames.size()) << brisolt::lab::read_file(candump_log);
  EXPECT_EQ(run.lines, expected) << run;
}

TEST_P(ClientLab, BleNotifyExampleFindsConnectsAndPrintsTheNotifications) {
  need_ble();
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr int COUNT = 4;
  ClientRun run;
  std::atomic<uint64_t> asked{0};
  // A connect the emulated controllers never complete (the example then
  // fails with the bridge's time-out) is run again, at most twice.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The notifications go out once the peripheral says the example has
    // subscribed (what the example prints may come only at its end, as a
    // program's output into a pipe does unless it flushes each line).
    std::atomic<bool> ended{false};
    std::thread feeder([&] {
      while (!ended) {
        const auto line = stack_.peripheral->read_line(300ms);
        if (!line) continue;
        if (*line != "subscribed") {
          ADD_FAILURE() << "the peripheral said " << *line << " before the subscription";
          continue;
        }
        asked = brisolt::lab::monotonic_ns();
        stack_.peripheral->send("notify " + std::to_string(COUNT));
        return;
      }
    });
    run = run_example("ble_notify",
                      {"--name", "BrisoltHR", "--service", brisolt::lab::HEART_RATE, "--characteristic",
                       brisolt::lab::MEASUREMENT, "--count", std::to_string(COUNT), "--scan-seconds", "10"});
    ended = true;
    feeder.join();
    if (run.exited_ok() || run.errors.find("NATIVE_IO_TIMEOUT") == std::string::npos) break;
    std::cout << "ble_notify: the connect timed out; run again" << run << std::endl;
    ASSERT_TRUE(brisolt::lab::wait_until(controllers_hold_no_link, 15s));
  }
  EXPECT_TRUE(run.exited_ok()) << run;
  ASSERT_EQ(run.lines.size(), 2u + COUNT) << run;
  EXPECT_EQ(run.lines[0], "found " + stack_.peripheral_address + " BrisoltHR") << run;
  EXPECT_EQ(run.lines[1], "connected") << run;
  std::vector<std::string> values;
  for (size_t i = 2; i < run.lines.size(); ++i) {
    ASSERT_EQ(run.lines[i].rfind("notification ", 0), 0u) << run;
    values.push_back(run.lines[i].substr(13));
  }
  expect_notifications(values, asked);
  EXPECT_EQ(peripheral_says_next(2), (std::vector<std::string>{"sent " + std::to_string(COUNT), "unsubscribed"}))
      << "stop_notify before the end";
}

// --- every channel, as a host drives it ---------------------------------------

TEST_P(ClientLab, CanMonitorFramesAsEventsThenDisconnect) {
  const std::vector<Frame> frames = {
      {0x123, {0x11, 0x22}},
      {CAN_EFF_FLAG | 0x12345678, {0xDE, 0xAD, 0xBE, 0xEF}},
      {0x7FF, {}},
      {CAN_RTR_FLAG | 0x321, {}},
      {0x456, {0x01, 0x02, 0x03}, true, 0},  // CAN FD: not for a classic monitor
      {0x124, {0xFF}},
  };
  const auto run = run_channel("can", {"--interface", CAN_BUS, "--frames", "5"}, [&](const std::string& line) {
    if (line.rfind("connect_can -> ", 0) == 0) send_frames(CAN_BUS, frames);
  });
  expect_lines(run, {
                        {"connect_can -> interface=clientcan0 fd=false mode=passive_read_only"},
                        {"can_frame -> id=0x123 extended=false remote=false fd=false data=1122"},
                        {"can_frame -> id=0x12345678 extended=true remote=false fd=false data=deadbeef"},
                        {"can_frame -> id=0x7ff extended=false remote=false fd=false data="},
                        {"can_frame -> id=0x321 extended=false remote=true fd=false data="},
                        {"can_frame -> id=0x124 extended=false remote=false fd=false data=ff"},
                        {"disconnect_can -> disconnected=true"},
                        {"close -> exit=0"},
                    });
}

TEST_P(ClientLab, IsotpRequestsAnsweredAndARefusalAsItsErrorClass) {
  Ecu ecu(ISOTP_BUS, 0x7E0, 0x7E8, {}, std::nullopt, 0xA1, VIN);
  const auto run = run_channel("isotp", {"--interface", ISOTP_BUS, "--tx-id", "7E0", "--rx-id", "7E8", "--request",
                                         "3e00", "--request", "0902", "--request", "22f18c", "--request", "1003"});
  Bytes vin_answer{0x49, 0x02, 0x01};
  vin_answer.insert(vin_answer.end(), VIN.begin(), VIN.end());
  expect_lines(run, {
                        {"connect_isotp -> rxId=0x7e8 txId=0x7e0 extended=false mode=exact-address-read-only"},
                        {"request_isotp 3e00 -> 7e00"},
                        {"request_isotp 0902 -> " + hex(vin_answer)},
                        {"request_isotp 22f18c -> 62f18ca1"},
                        {"request_isotp 1003 -> NativeIoError NATIVE_IO_ERROR ISO-TP diagnostic service is not on "
                         "the read-only allowlist."},
                        {"disconnect_isotp -> disconnected=true"},
                        {"close -> exit=0"},
                    });
  EXPECT_EQ(ecu.requests().size(), 3u) << "the refused request never left the bridge";
}

TEST_P(ClientLab, J1939RequestsOfTheNodesTableAnsweredAndARefusedPgn) {
  const int answers_before = node_->answers();
  const auto run =
      run_channel("j1939", {"--interface", J1939_BUS, "--source-address", std::to_string(TESTER), "--target-address",
                            std::to_string(NODE), "--request", "65226", "--request", "60928", "--request", "65262"});
  const std::string from = "responses=1 from=128 name=" + std::to_string(NODE_NAME);
  expect_lines(run,
               {
                   {"connect_j1939 -> sourceAddress=249 mode=allowlisted-request-only "
                    "allowedPgns=60928,65226,65227"},
                   {"request_j1939 65226 -> " + from + " pgn=65226 data=" + hex(NODE_DM1)},
                   {"request_j1939 60928 -> " + from + " pgn=60928 data=" + hex(brisolt::lab::bytes_of(NODE_NAME, 8))},
                   {"request_j1939 65262 -> J1939PolicyRejected J1939_POLICY_REJECTED J1939 PGN is not on the "
                    "read-only request allowlist."},
                   {"disconnect_j1939 -> disconnected=true"},
                   {"close -> exit=0"},
               });
  EXPECT_EQ(node_->answers() - answers_before, 2) << "the refused PGN was never requested";
}

TEST_P(ClientLab, BleScanConnectWriteNotificationsAndDisconnect) {
  need_ble();
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr int COUNT = 3;
  uint64_t asked = 0;
  const auto run = run_channel("ble",
                               {"--address", stack_.peripheral_address, "--service", brisolt::lab::HEART_RATE,
                                "--write", brisolt::lab::CONTROL_POINT, "--value", "0a0b0c", "--notify",
                                brisolt::lab::MEASUREMENT, "--count", std::to_string(COUNT)},
                               [&](const std::string& line) {
                                 if (line.rfind("write_ble ", 0) == 0) {
                                   EXPECT_EQ(stack_.peripheral_says(), "write 0a0b0c");
                                 }
                                 notify_after(line, "start_notify -> ", COUNT, asked);
                               });
  std::vector<Expected> table = {
      {"scan_ble -> found " + stack_.peripheral_address + " BrisoltHR"},
      {"connect_ble -> connected=true service=" + brisolt::lab::HEART_RATE + " characteristics=" +
       brisolt::lab::MEASUREMENT + ",00002a38-0000-1000-8000-00805f9b34fb," + brisolt::lab::CONTROL_POINT},
      {"write_ble 0a0b0c -> written=3"},
      {"start_notify -> notifying=true characteristicUuid=" + brisolt::lab::MEASUREMENT},
  };
  for (int i = 0; i < COUNT; ++i) table.push_back(notification());
  for (const char* line : {"stop_notify -> notifying=false", "disconnect_ble -> disconnected=true", "close -> exit=0"})
    table.push_back({line});
  expect_lines(run, table, asked);
  EXPECT_EQ(peripheral_says_next(1), std::vector<std::string>{"unsubscribed"});
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientLab, ::testing::ValuesIn(CLIENT_TABLE),
                         [](const ::testing::TestParamInfo<Client>& info) { return info.param.label; });

}  // namespace
