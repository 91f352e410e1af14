// The ISO-TP session against the kernel's own ISO-TP stack. The other end
// is the lab's ECU (isotp_ecu.hpp): a thread with a kernel ISO-TP socket on
// the same vcan (or on the peer of a vxcan pair) that answers diagnostic
// requests from a table. A raw CAN socket on the bus (CanBusObserver) shows
// what the bridge really sent. One interface setup serves the whole suite.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/isotp.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "can_bus_observer.hpp"
#include "can_buses.hpp"
#include "host_link/protocol/base64.hpp"
#include "isotp_ecu.hpp"
#include "lab_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisolt::lab::ip_batch;
using brisolt::lab::must_run;
using brisolt::lab::run_command;
using brisolt::testing::BridgeProcess;
using json = nlohmann::json;
using brisolt::lab::Bytes;
using brisolt::lab::CanBusObserver;
using brisolt::lab::Ecu;
using brisolt::lab::LinkLayer;
using brisolt::lab::open_isotp;
using brisolt::lab::pattern;
using brisolt::lab::set_option;
using Clock = std::chrono::steady_clock;

// vcan with the classic frame size, vcan with the CAN FD frame size, and a
// vxcan pair: the bridge on isotpx0, the ECU on isotpx1.
const std::string CLASSIC_BUS = "isotp0";
const std::string FD_BUS = "isotpfd0";
const std::string PAIR_NEAR = "isotpx0";
const std::string PAIR_FAR = "isotpx1";

constexpr uint32_t EFF = CAN_EFF_FLAG;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using brisolt::lab::BackgroundProcess;
using brisolt::lab::base64;
using brisolt::lab::bridge_socket_count;
using brisolt::lab::from_base64;

// ---------------------------------------------------------------------------
// Times of the frames on the bus (the kernel's, CLOCK_REALTIME)

timespec realtime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// ---------------------------------------------------------------------------
// An ECU that never lets a request through

// Answers the first frame of every request on `request_id` with flow
// control "wait" (FC.WT) and repeats it every 250 ms, well inside the
// sender's one-second wait for flow control: the transfer never goes on
// and never times out. A raw CAN socket, since a kernel ISO-TP socket
// never sends FC.WT.
class WaitingEcu {
 public:
  WaitingEcu(const std::string& interface, uint32_t request_id, uint32_t answer_id)
      : stop_(::eventfd(0, EFD_CLOEXEC)), answer_id_(answer_id) {
    if (stop_ < 0) throw std::runtime_error("waiting ECU: no eventfd");
    const can_filter only{request_id, CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK};
    fd_ = brisolt::lab::open_raw_can(interface, 0, {{SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only}});
    thread_ = std::thread([this] { serve(); });
  }
  ~WaitingEcu() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  WaitingEcu(const WaitingEcu&) = delete;
  WaitingEcu& operator=(const WaitingEcu&) = delete;

  size_t waits_sent() const { return waits_.load(); }

 private:
  void serve() {
    bool holding = false;
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, holding ? 250 : -1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) return;
      bool first_frame = false;
      if (fds[1].revents & POLLIN) {
        can_frame frame{};
        if (::recv(fd_, &frame, sizeof frame, MSG_DONTWAIT) == CAN_MTU && frame.len > 0 && (frame.data[0] >> 4) == 1)
          first_frame = true;
      }
      holding = holding || first_frame;
      if (holding && (first_frame || n == 0)) {
        can_frame wait{};
        wait.can_id = answer_id_;
        wait.len = 8;
        const uint8_t bytes[8] = {0x31, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};  // FC.WT, BS 0, STmin 0
        std::memcpy(wait.data, bytes, sizeof bytes);
        if (::send(fd_, &wait, sizeof wait, 0) == CAN_MTU) ++waits_;
      }
    }
  }

  int fd_ = -1;
  int stop_;
  uint32_t answer_id_;
  std::atomic<size_t> waits_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The can-utils comparison

// A pseudo-terminal in raw mode: {the test's end, the program's end}. On a
// terminal the C library writes each line as it ends.
void open_raw_terminal(int ends[2]) {
  const int main_end = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (main_end < 0 || ::grantpt(main_end) != 0 || ::unlockpt(main_end) != 0)
    throw std::runtime_error("no pseudo-terminal");
  const int child_end = ::open(::ptsname(main_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (child_end < 0) throw std::runtime_error("cannot open the pseudo-terminal's other end");
  termios settings{};
  ::tcgetattr(child_end, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(child_end, TCSANOW, &settings);
  ends[0] = main_end;
  ends[1] = child_end;
}

// One line from `fd` (buffered in `pending`), or nothing within `limit`.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[16384];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending.append(chunk, static_cast<size_t>(n));
  }
}

std::string hex_words(const Bytes& bytes) {
  std::string text;
  char word[4];
  for (uint8_t b : bytes) {
    std::snprintf(word, sizeof word, "%02X ", b);
    text += word;
  }
  return text;
}

size_t hex_word_count(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < line.size(); ++i)
    if (std::isxdigit(static_cast<unsigned char>(line[i])) && std::isxdigit(static_cast<unsigned char>(line[i + 1])))
      ++n, ++i;
  return n;
}

// Median and minimum of a series of times.
struct Summary {
  double median = 0, minimum = 0;
};

Summary summary(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front()};
}

// ---------------------------------------------------------------------------
// The suite

class IsotpLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    must_run({"modprobe", "-a", "can-raw", "can-isotp", "vcan", "vxcan"});
    remove_interfaces();
    ip_batch({
        "link add dev " + CLASSIC_BUS + " type vcan",
        "link set " + CLASSIC_BUS + " mtu 16",
        "link add dev " + FD_BUS + " type vcan",
        "link set " + FD_BUS + " mtu 72",
        "link add dev " + PAIR_NEAR + " type vxcan peer name " + PAIR_FAR,
        "link set " + CLASSIC_BUS + " up",
        "link set " + FD_BUS + " up",
        "link set " + PAIR_NEAR + " up",
        "link set " + PAIR_FAR + " up",
    });
  }
  static void TearDownTestSuite() {
    if (brisolt::lab::in_lab_guest()) remove_interfaces();
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    bridge_ = std::make_unique<BridgeProcess>(brisolt::lab::BRIDGE_BINARY);
  }

  static void remove_interfaces() {
    std::vector<std::string> commands;
    for (const auto& name : {CLASSIC_BUS, FD_BUS, PAIR_NEAR})
      if (::if_nametoindex(name.c_str()) != 0) commands.push_back("link del dev " + name);
    if (!commands.empty()) ip_batch(commands, false);
  }

  json call(const json& request, std::chrono::milliseconds limit = 30s) {
    const auto line = bridge_->request(request.dump(), limit);
    if (!line) throw std::runtime_error("no answer to " + request.dump());
    return json::parse(*line);
  }

  json connect(const std::string& interface, uint32_t rx_id, uint32_t tx_id, json extra = json::object()) {
    json request = {
        {"id", "c"}, {"action", "connect_isotp"}, {"interface", interface}, {"rxId", rx_id}, {"txId", tx_id}};
    request.update(extra);
    const auto answer = call(request);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer;
  }

  json request(const Bytes& bytes) { return call({{"id", "r"}, {"action", "request_isotp"}, {"data", base64(bytes)}}); }

  // The answer bytes; fails the test when the request fails.
  Bytes exchange(const Bytes& bytes) {
    const auto answer = request(bytes);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    if (answer["ok"] != true) return {};
    const Bytes data = from_base64(answer["result"]["data"].get<std::string>());
    EXPECT_EQ(answer["result"]["bytes"], data.size());
    return data;
  }

  // The failure message; fails the test when the request succeeds.
  std::string refusal(const json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer["ok"] == false ? answer["error"]["message"].get<std::string>() : "";
  }

  // Checks the reads of the ECU's table: single-frame and multi-frame
  // answers, and an answer longer than 4095 bytes cut to 4095.
  void check_reads(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(exchange({0x01, 0x0C}), pattern(7, {0x41, 0x0C}));
    EXPECT_EQ(exchange({0x09, 0x02}), pattern(100, {0x49, 0x02, 0x01}));
    EXPECT_EQ(exchange({0x22, 0xF1, 0x90}), pattern(4095, {0x62, 0xF1, 0x90}));
    EXPECT_EQ(exchange({0x19, 0x02, 0xFF}), pattern(4095, {0x59, 0x02, 0xFF}));
    EXPECT_EQ(exchange({0x3E, 0x00}), (Bytes{0x7E, 0x00}));
  }

  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(IsotpLab, ObdAndUdsReadsWith11BitAnd29BitIdentifiers) {
  {
    Ecu ecu(CLASSIC_BUS, 0x7E0, 0x7E8);
    CanBusObserver bus(CLASSIC_BUS);
    const json request = {
        {"id", "c"}, {"action", "connect_isotp"}, {"interface", CLASSIC_BUS}, {"rxId", 0x7E8}, {"txId", 0x7E0}};
    EXPECT_EQ(bridge_->request(request.dump()),
              R"({"id":"c","ok":true,"result":{"connected":true,"interface":"isotp0","rxId":2024,"txId":2016,)"
              R"("extended":false,"fd":false,"txDataLength":8,"bitRateSwitch":false,)"
              R"("mode":"exact-address-read-only","kernelTransport":"CAN_ISOTP"}})");
    check_reads("11-bit, classic");
    // Standard frames only, on the two identifiers, all classic.
    for (const auto& frame : bus.frames(100ms)) {
      EXPECT_TRUE(frame.id == 0x7E0 || frame.id == 0x7E8) << std::hex << frame.id;
      EXPECT_FALSE(frame.fd);
    }
  }
  {
    // 29-bit identifiers across a vxcan pair; the connect replaces the session.
    Ecu ecu(PAIR_FAR, EFF | 0x18DA10F1, EFF | 0x18DAF110);
    CanBusObserver bus(PAIR_FAR);
    const auto answer = connect(PAIR_NEAR, 0x18DAF110, 0x18DA10F1, {{"extended", true}});
    EXPECT_EQ(answer["result"]["rxId"], 0x18DAF110);
    EXPECT_EQ(answer["result"]["txId"], 0x18DA10F1);
    EXPECT_EQ(answer["result"]["extended"], true);
    check_reads("29-bit, vxcan");
    const auto frames = bus.frames(100ms);
    ASSERT_FALSE(frames.empty());
    for (const auto& frame : frames) {
      EXPECT_TRUE(frame.id == (EFF | 0x18DA10F1) || frame.id == (EFF | 0x18DAF110)) << std::hex << frame.id;
    }
  }
}

TEST_F(IsotpLab, CanFdLinkLayers) {
  struct Case {
    uint8_t tx_dl;
    bool bit_rate_switch;
  };
  for (const auto& c : {Case{64, false}, Case{64, true}, Case{16, false}, Case{16, true}}) {
    const std::string what = "tx_dl " + std::to_string(c.tx_dl) + (c.bit_rate_switch ? " with" : " without") + " BRS";
    SCOPED_TRACE(what);
    Ecu ecu(FD_BUS, 0x7E0, 0x7E8, {true, c.tx_dl, c.bit_rate_switch});
    CanBusObserver bus(FD_BUS);
    json extra = {{"fd", true}, {"bitRateSwitch", c.bit_rate_switch}};
    if (c.tx_dl != 64) extra["txDataLength"] = c.tx_dl;  // 64 is the default with fd
    const auto answer = connect(FD_BUS, 0x7E8, 0x7E0, extra);
    EXPECT_EQ(answer["result"]["fd"], true);
    EXPECT_EQ(answer["result"]["txDataLength"], c.tx_dl);
    EXPECT_EQ(answer["result"]["bitRateSwitch"], c.bit_rate_switch);
    check_reads(what);

    // A long request: the bridge's frames are FD frames of the chosen
    // length, with bit-rate switching as asked.
    bus.frames(50ms);
    const Bytes long_request = pattern(300, {0x22, 0xAA});
    EXPECT_EQ(exchange(long_request), (Bytes{0x62, 0xAA, 0, 0, 0x01, 0x2C}));
    size_t bridge_frames = 0;
    for (const auto& frame : bus.frames(100ms)) {
      if (frame.id != 0x7E0) continue;
      ++bridge_frames;
      EXPECT_TRUE(frame.fd);
      EXPECT_EQ((frame.flags & CANFD_BRS) != 0, c.bit_rate_switch);
      if (bridge_frames == 1) {
        EXPECT_EQ(frame.data.size(), c.tx_dl) << "first frame";
      }
      EXPECT_LE(frame.data.size(), c.tx_dl);
    }
    // A first frame carries tx_dl - 2 bytes, a consecutive frame tx_dl - 1.
    const size_t rest = 300 - (c.tx_dl - 2);
    const size_t consecutive = (rest + c.tx_dl - 2) / (c.tx_dl - 1);  // rounded up
    EXPECT_EQ(bridge_frames, 1 + consecutive) << "frames for 300 bytes";
    EXPECT_EQ(ecu.requests().back(), long_request);
  }
  // The classic-sized vcan cannot carry the FD link layer: the kernel
  // refuses the bind and nothing stays open.
  const size_t before = bridge_socket_count();
  const auto answer =
      call({{"action", "connect_isotp"}, {"interface", CLASSIC_BUS}, {"rxId", 0x7E8}, {"txId", 0x7E0}, {"fd", true}});
  EXPECT_EQ(refusal(answer), "Binding the ISO-TP socket failed: Invalid argument.");
  EXPECT_EQ(answer["error"]["code"], "NATIVE_IO_ERROR");
  EXPECT_EQ(bridge_socket_count(), before - 1) << "the previous session was closed, nothing new is open";
}

TEST_F(IsotpLab, RefusedRequestsPutNothingOnTheBus) {
  Ecu ecu(CLASSIC_BUS, 0x7E0, 0x7E8);
  CanBusObserver bus(CLASSIC_BUS);
  connect(CLASSIC_BUS, 0x7E8, 0x7E0);

  // 4095 bytes reach the ECU whole: one first frame (6 bytes) and 585
  // consecutive frames (7 bytes each, the last with 1).
  const Bytes largest = pattern(4095, {0x22, 0xAA}, 7);
  EXPECT_EQ(exchange(largest), (Bytes{0x62, 0xAA, 0, 0, 0x0F, 0xFF}));
  ASSERT_EQ(ecu.requests().size(), 1u);
  EXPECT_EQ(ecu.requests().back(), largest);
  size_t request_frames = 0;
  for (const auto& frame : bus.frames(100ms)) request_frames += frame.id == 0x7E0 ? 1 : 0;
  EXPECT_EQ(request_frames, 586u);

  const auto nothing_sent = [&](const json& answer, const std::string& message) {
    EXPECT_EQ(refusal(answer), message);
    EXPECT_EQ(answer["error"]["code"], "NATIVE_IO_ERROR");
    EXPECT_TRUE(bus.frames(300ms).empty()) << message;
  };
  nothing_sent(request(pattern(4096, {0x22, 0xAA})), "ISO-TP diagnostic request is empty or exceeds 4095 bytes.");
  nothing_sent(call({{"action", "request_isotp"}, {"data", ""}}),
               "ISO-TP diagnostic request is empty or exceeds 4095 bytes.");
  for (uint8_t service : {0x2E, 0x10, 0x11, 0x27, 0x31, 0x14, 0x04})
    nothing_sent(request({service, 0xF1, 0x90}), "ISO-TP diagnostic service is not on the read-only allowlist.");
  EXPECT_EQ(ecu.requests().size(), 1u);

  // The session is still there.
  EXPECT_EQ(exchange({0x3E, 0x00}), (Bytes{0x7E, 0x00}));
}

TEST_F(IsotpLab, TimeOutsKeepTheSessionAndALateAnswerGoesToTheNextRequest) {
  connect(CLASSIC_BUS, 0x7EB, 0x7E3, {{"timeoutSeconds", 0.3}});
  // Nobody answers.
  auto started = Clock::now();
  auto answer = request({0x01, 0x0C});
  const double waited = ms_since(started);
  EXPECT_EQ(refusal(answer), "Linux ISO-TP diagnostic response timed out.");
  EXPECT_EQ(answer["error"]["code"], "NATIVE_IO_ERROR");
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 2000);
  std::printf("[isotp lab] time-out of 0.3 s with no ECU answered after %.0f ms\n", waited);

  // An ECU comes up: the same session works.
  Ecu ecu(CLASSIC_BUS, 0x7E3, 0x7EB);
  EXPECT_EQ(exchange({0x01, 0x0C}), pattern(7, {0x41, 0x0C}));

  // The ECU answers 22 F1 91 after 700 ms: too late for its request, so the
  // next request (one the ECU never answers) receives it.
  EXPECT_EQ(refusal(request({0x22, 0xF1, 0x91})), "Linux ISO-TP diagnostic response timed out.");
  ASSERT_TRUE(ecu.wait_answered(2, 5s));
  EXPECT_EQ(exchange({0x3E, 0x80}), (Bytes{0x62, 0xF1, 0x91, 0x01, 0x02}));
  EXPECT_TRUE(brisolt::lab::wait_until([&] { return ecu.requests().size() == 3; }, 2s)) << "3E 80 reached the ECU";

  // A multi-frame request that no one takes: the kernel gives up waiting
  // for flow control after a second and the request reports its error.
  connect(CLASSIC_BUS, 0x7EC, 0x7E4, {{"timeoutSeconds", 3}});
  started = Clock::now();
  answer = request(pattern(20, {0x22, 0xAA}));
  EXPECT_EQ(refusal(answer), "Receiving the ISO-TP diagnostic response failed: Communication error on send.");
  EXPECT_LT(ms_since(started), 2900);
}

// The kernel's send returns once the first frame is out; a transfer still
// running when the next request comes holds that request back, for at most
// the session time-out, and sends nothing of it.
TEST_F(IsotpLab, SlowTransferBoundsTheNextSend) {
  // 50 ms between consecutive frames: 160 bytes take 22 frames, about 1.1 s.
  Ecu ecu(CLASSIC_BUS, 0x7E2, 0x7EA, {}, can_isotp_fc_options{0, 50, 0});
  CanBusObserver bus(CLASSIC_BUS);
  connect(CLASSIC_BUS, 0x7EA, 0x7E2, {{"timeoutSeconds", 0.25}});

  const Bytes slow = pattern(160, {0x22, 0xAA});
  auto started = Clock::now();
  EXPECT_EQ(refusal(request(slow)), "Linux ISO-TP diagnostic response timed out.");
  const double first = ms_since(started);
  started = Clock::now();
  EXPECT_EQ(refusal(request({0x3E, 0x00})), "Linux ISO-TP diagnostic response timed out.");
  const double second = ms_since(started);
  std::printf("[isotp lab] slow transfer: first request timed out after %.0f ms, the next one after %.0f ms\n", first,
              second);
  EXPECT_LT(first, 900) << "the send did not wait for the whole transfer";
  EXPECT_GE(second, 240);
  EXPECT_LT(second, 900);

  ASSERT_TRUE(ecu.wait_answered(1, 5s));
  // Only the slow request's frames were on the bus: 3E 00 never went out.
  for (const auto& frame : bus.frames(100ms)) {
    if (frame.id != 0x7E2) continue;
    EXPECT_FALSE(frame.data.size() >= 3 && frame.data[0] == 0x02 && frame.data[1] == 0x3E) << "3E 00 was sent";
  }
  EXPECT_EQ(ecu.requests(), std::vector<Bytes>{slow});
  // The answer to the slow request is the next request's.
  EXPECT_EQ(exchange({0x3E, 0x80}), (Bytes{0x62, 0xAA, 0, 0, 0, 160}));
}

// What the bridge's send has to deal with, shown on a plain kernel ISO-TP
// socket with the same slow ECU: a send returns once the first frame is out,
// and a send while that transfer still runs waits for it, past the socket's
// send time-out.
TEST_F(IsotpLab, KernelSendReturnsEarlyButWaitsForABusyTransmitterWithoutTimeOut) {
  Ecu ecu(CLASSIC_BUS, 0x7E2, 0x7EA, {}, can_isotp_fc_options{0, 50, 0});
  const int fd = open_isotp(CLASSIC_BUS, 0x7EA, 0x7E2);
  const timeval limit{0, 250000};
  set_option(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const Bytes slow = pattern(160, {0x22, 0xAA});
  const Bytes next = {0x3E, 0x80};
  auto started = Clock::now();
  EXPECT_EQ(::send(fd, slow.data(), slow.size(), 0), static_cast<ssize_t>(slow.size()));
  const double first = ms_since(started);
  started = Clock::now();
  EXPECT_EQ(::send(fd, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
  const double second = ms_since(started);
  ::close(fd);
  std::printf(
      "[isotp lab] kernel send, 0.25 s send time-out: a 160-byte transfer of about 1.1 s returned after"
      " %.0f ms, the next send after %.0f ms\n",
      first, second);
  EXPECT_LT(first, 500) << "the send returned before its transfer ended";
  EXPECT_GT(second, 600) << "the next send waited for the transfer, past the send time-out";
}

TEST_F(IsotpLab, DisconnectAndReplacingConnect) {
  Ecu first(CLASSIC_BUS, 0x7E0, 0x7E8, {}, std::nullopt, 0xA1);
  Ecu second(CLASSIC_BUS, 0x7E1, 0x7E9, {}, std::nullopt, 0xB2);
  const size_t idle = bridge_socket_count();

  connect(CLASSIC_BUS, 0x7E8, 0x7E0);
  EXPECT_EQ(bridge_socket_count(), idle + 1);
  EXPECT_EQ(exchange({0x22, 0xF1, 0x8C}), (Bytes{0x62, 0xF1, 0x8C, 0xA1}));

  connect(CLASSIC_BUS, 0x7E9, 0x7E1);
  EXPECT_EQ(bridge_socket_count(), idle + 1) << "the first session's socket is closed";
  EXPECT_EQ(exchange({0x22, 0xF1, 0x8C}), (Bytes{0x62, 0xF1, 0x8C, 0xB2}));

  // A refused connect still ends the session it replaces.
  auto answer = call({{"action", "connect_isotp"}, {"interface", CLASSIC_BUS}, {"rxId", 0x7E9}, {"txId", 0x7E9}});
  EXPECT_EQ(refusal(answer), "ISO-TP receive and transmit identifiers must differ.");
  EXPECT_EQ(bridge_socket_count(), idle);
  EXPECT_EQ(refusal(request({0x3E, 0x00})), "No Linux ISO-TP diagnostic session is connected.");

  connect(CLASSIC_BUS, 0x7E8, 0x7E0);
  EXPECT_EQ(call({{"id", 9}, {"action", "disconnect_isotp"}}).dump(),
            R"({"id":9,"ok":true,"result":{"disconnected":true}})");
  EXPECT_EQ(bridge_socket_count(), idle);
  answer = request({0x3E, 0x00});
  EXPECT_EQ(refusal(answer), "No Linux ISO-TP diagnostic session is connected.");
  EXPECT_EQ(answer["error"]["code"], "NATIVE_IO_ERROR");
  EXPECT_EQ(call({{"id", 10}, {"action", "disconnect_isotp"}}).dump(),
            R"({"id":10,"ok":true,"result":{"disconnected":true}})");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
}

// A request on a kernel ISO-TP socket of this process, closed plainly once
// it has waited as long as the bridge's request waits for its answer.
brisolt::lab::PlainClose plain_close_of_a_kernel_socket(uint32_t rx_id, uint32_t tx_id, const Bytes& request,
                                                        std::chrono::milliseconds limit) {
  const int fd = open_isotp(CLASSIC_BUS, rx_id, tx_id);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(500ms);  // as long as the bridge's request waits for its answer
  return brisolt::lab::plain_close(fd, limit);
}

// Ending a session while its request is still being sent. The kernel's
// release of an ISO-TP socket waits for a running transfer without any
// time-out: a peer that answers flow control with "wait" for ever, or asks
// for the longest gap between frames (STmin 127 ms: 4095 bytes take about
// 74 s), holds a plain close as long. disconnect_isotp and end of input
// answer all the same, nothing more of the request reaches the bus after
// the answer, and the bridge goes on serving. Side by side: a plain close
// of a kernel ISO-TP socket in this process, with the same request under
// way, ended by a signal after 3 s if it still waits.
TEST_F(IsotpLab, EndingASessionWhileThePeerStallsItsRequest) {
  struct StalledPeer {
    const char* name;
    const char* key;  // of the test properties
    uint32_t request_id, answer_id;
    std::function<std::shared_ptr<void>()> start;
  };
  const std::vector<StalledPeer> peers = {
      {"FC.WT for ever", "fc_wait", 0x7E5, 0x7ED,
       [] { return std::make_shared<WaitingEcu>(CLASSIC_BUS, 0x7E5, 0x7ED); }},
      {"STmin 127 ms", "stmin_127", 0x7E6, 0x7EE,
       [] {
         return std::make_shared<Ecu>(CLASSIC_BUS, 0x7E6, 0x7EE, LinkLayer{}, can_isotp_fc_options{0, 0x7F, 0});
       }},
  };
  const Bytes long_request = pattern(4095, {0x22, 0xAA});
  Ecu normal(CLASSIC_BUS, 0x7E0, 0x7E8);
  const size_t idle = bridge_socket_count();

  const auto call_on = [](BridgeProcess& bridge, const json& request) {
    const auto line = bridge.request(request.dump(), 30s);
    return line ? json::parse(*line) : json{{"ok", "no answer"}};
  };
  // Frames of the request: before `moment` and after it; consecutive frames
  // before it counted apart.
  struct Seen {
    size_t before = 0, consecutive_before = 0, after = 0;
  };
  const auto frames_of = [](CanBusObserver& bus, uint32_t id, const timespec& moment) {
    Seen seen;
    for (const auto& frame : bus.frames_during(1s)) {
      if (frame.id != id) continue;
      if (later(frame.at, moment)) {
        ++seen.after;
      } else {
        ++seen.before;
        seen.consecutive_before += !frame.data.empty() && (frame.data[0] >> 4) == 2 ? 1 : 0;
      }
    }
    return seen;
  };

  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    const json connect_request = {{"id", "c"},           {"action", "connect_isotp"}, {"interface", CLASSIC_BUS},
                                  {"rxId", p.answer_id}, {"txId", p.request_id},      {"timeoutSeconds", 0.5}};
    const json long_read = {{"id", "r"}, {"action", "request_isotp"}, {"data", base64(long_request)}};
    const auto start_request = [&](BridgeProcess& bridge) {
      EXPECT_EQ(call_on(bridge, connect_request)["ok"], true);
      const auto answer = call_on(bridge, long_read);
      EXPECT_EQ(refusal(answer), "Linux ISO-TP diagnostic response timed out.");
    };

    // disconnect_isotp
    double disconnect_ms = 0;
    {
      const auto peer = p.start();
      CanBusObserver bus(CLASSIC_BUS);
      start_request(*bridge_);
      const auto started = Clock::now();
      const auto line = bridge_->request(R"({"id":"d","action":"disconnect_isotp"})", 5s);
      disconnect_ms = ms_since(started);
      const timespec answered = realtime_now();
      ASSERT_TRUE(line) << "disconnect_isotp did not answer within 5 s";
      EXPECT_EQ(*line, R"({"id":"d","ok":true,"result":{"disconnected":true}})");
      const Seen seen = frames_of(bus, p.request_id, answered);
      EXPECT_GE(seen.before, 1u) << "the request's first frame went out";
      EXPECT_EQ(seen.after, 0u) << "frames of the abandoned request after the answer";
      std::printf(
          "[isotp lab] %s: disconnect_isotp answered after %.0f ms; %zu consecutive frames were out by"
          " then, %zu after\n",
          p.name, disconnect_ms, seen.consecutive_before, seen.after);
      EXPECT_EQ(bridge_socket_count(), idle);
    }
    RecordProperty(std::string(p.key) + "_disconnect_ms", std::to_string(std::lround(disconnect_ms)));

    // The bridge goes on serving: a new session works.
    connect(CLASSIC_BUS, 0x7E8, 0x7E0);
    EXPECT_EQ(exchange({0x22, 0xF1, 0x8C}), (Bytes{0x62, 0xF1, 0x8C, 0xA1}));
    EXPECT_EQ(call({{"action", "disconnect_isotp"}})["ok"], true);

    // End of input
    double exit_ms = 0;
    {
      const auto peer = p.start();
      CanBusObserver bus(CLASSIC_BUS);
      BridgeProcess leaving(brisolt::lab::BRIDGE_BINARY);
      start_request(leaving);
      const auto started = Clock::now();
      leaving.close_stdin();
      const auto status = leaving.wait(5s);
      exit_ms = ms_since(started);
      const timespec ended = realtime_now();
      ASSERT_TRUE(status) << "the bridge did not end within 5 s of the end of its input";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
      const Seen seen = frames_of(bus, p.request_id, ended);
      EXPECT_GE(seen.before, 1u) << "the request's first frame went out";
      EXPECT_EQ(seen.after, 0u) << "frames of the abandoned request after the exit";
      std::printf("[isotp lab] %s: end of input, the bridge exited after %.0f ms; %zu consecutive frames after\n",
                  p.name, exit_ms, seen.after);
    }
    RecordProperty(std::string(p.key) + "_exit_ms", std::to_string(std::lround(exit_ms)));

    // SIGTERM while the request still waits for its answer: the request is
    // cut short and never answered, and the session is ended as above.
    double signal_ms = 0;
    {
      const auto peer = p.start();
      CanBusObserver bus(CLASSIC_BUS);
      BridgeProcess stopped(brisolt::lab::BRIDGE_BINARY);
      json waiting = connect_request;
      waiting["timeoutSeconds"] = 30;
      EXPECT_EQ(call_on(stopped, waiting)["ok"], true);
      stopped.send(long_read.dump());
      std::this_thread::sleep_for(500ms);  // the request is under way
      const auto started = Clock::now();
      stopped.signal(SIGTERM);
      const auto status = stopped.wait(5s);
      signal_ms = ms_since(started);
      const timespec ended = realtime_now();
      ASSERT_TRUE(status) << "the bridge did not end within 5 s of SIGTERM";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
      EXPECT_EQ(stopped.read_rest(1s), "") << "the request cut short was answered";
      const Seen seen = frames_of(bus, p.request_id, ended);
      EXPECT_GE(seen.before, 1u) << "the request's first frame went out";
      EXPECT_EQ(seen.after, 0u) << "frames of the abandoned request after the end";
      std::printf(
          "[isotp lab] %s: SIGTERM during the request, the bridge ended after %.0f ms; %zu consecutive"
          " frames after\n",
          p.name, signal_ms, seen.after);
    }
    RecordProperty(std::string(p.key) + "_sigterm_ms", std::to_string(std::lround(signal_ms)));

    // The same request on a kernel socket of this process, closed plainly.
    {
      const auto peer = p.start();
      const auto plain = plain_close_of_a_kernel_socket(p.answer_id, p.request_id, long_request, 3s);
      if (plain.by_itself) {
        std::printf(
            "[isotp lab] %s: a plain close of a kernel ISO-TP socket took %.0f ms, %.1f times the bridge's"
            " disconnect\n",
            p.name, plain.ms, plain.ms / disconnect_ms);
      } else {
        std::printf(
            "[isotp lab] %s: a plain close of a kernel ISO-TP socket still waited after %.0f ms (ended by a"
            " signal), over %.1f times the bridge's disconnect\n",
            p.name, plain.ms, plain.ms / disconnect_ms);
      }
      RecordProperty(std::string(p.key) + "_plain_close_ms", std::to_string(std::lround(plain.ms)));
    }
  }
  std::fflush(stdout);
}

// Request-to-answer time of the bridge (request line written to answer line
// read), of a kernel ISO-TP socket in this process (the kernel's own time),
// and of isotpsend/isotprecv, for the same exchanges on the same bus. The
// bridge and the socket in this process take turns, each with its own ECU,
// so that both see the same conditions.
TEST_F(IsotpLab, RequestToAnswerTime) {
  // Everything on one CPU: the ECU threads, the bridge and the programs
  // started here inherit it. Under software emulation a wake-up across
  // CPUs costs milliseconds and varies widely; on one CPU both the bridge
  // and the kernel socket pay the same for the switches they need.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct RestoreAffinity {
    cpu_set_t set;
    ~RestoreAffinity() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  bridge_ = std::make_unique<BridgeProcess>(brisolt::lab::BRIDGE_BINARY);

  Ecu bridge_ecu(CLASSIC_BUS, 0x7E0, 0x7E8);
  Ecu kernel_ecu(CLASSIC_BUS, 0x7E1, 0x7E9);
  struct Exchange {
    const char* name;
    Bytes request;
    size_t answer;
    int rounds;
    Summary bridge, kernel, utils;
  };
  std::vector<Exchange> exchanges = {{"7-byte answer", {0x01, 0x0C}, 7, 40, {}, {}, {}},
                                     {"4095-byte answer", {0x22, 0xF1, 0x90}, 4095, 12, {}, {}, {}}};

  connect(CLASSIC_BUS, 0x7E8, 0x7E0);
  const int fd = open_isotp(CLASSIC_BUS, 0x7E9, 0x7E1);
  const timeval limit{5, 0};
  set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Bytes buffer(4095);
  for (auto& e : exchanges) {
    std::vector<double> bridge_times, kernel_times;
    for (int i = 0; i <= e.rounds; ++i) {  // round 0 is a warm-up
      auto started = Clock::now();
      const auto answer = request(e.request);
      const double bridge_time = ms_since(started);
      ASSERT_EQ(answer["result"]["bytes"], e.answer);
      started = Clock::now();
      ASSERT_EQ(::send(fd, e.request.data(), e.request.size(), 0), static_cast<ssize_t>(e.request.size()));
      ASSERT_EQ(::recv(fd, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(e.answer));
      const double kernel_time = ms_since(started);
      if (i == 0) continue;
      bridge_times.push_back(bridge_time);
      kernel_times.push_back(kernel_time);
    }
    e.bridge = summary(bridge_times);
    e.kernel = summary(kernel_times);
  }
  ::close(fd);
  call({{"action", "disconnect_isotp"}});

  // isotprecv prints each message as one line; on a terminal it writes the
  // line as it ends instead of holding it in its output buffer.
  int terminal[2];
  open_raw_terminal(terminal);
  const struct TestEnd {
    int fd;
    ~TestEnd() { ::close(fd); }
  } test_end{terminal[0]};
  BackgroundProcess receiver({"isotprecv", "-l", "-s", "7E0", "-d", "7E8", CLASSIC_BUS}, -1, terminal[1]);
  std::string pending;
  // The time from starting isotpsend to isotprecv's line, and the line.
  const auto utils_exchange = [&](const Bytes& request) -> std::optional<std::pair<double, std::string>> {
    const auto started = Clock::now();
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    BackgroundProcess sender({"isotpsend", "-s", "7E0", "-d", "7E8", CLASSIC_BUS}, input[0], -1);
    const std::string text = hex_words(request) + "\n";
    (void)!::write(input[1], text.data(), text.size());
    ::close(input[1]);
    auto line = read_line(terminal[0], pending, 3s);
    const double elapsed = ms_since(started);
    sender.wait(5s);
    if (!line) return std::nullopt;
    return std::make_pair(elapsed, *line);
  };
  // The receiver is ready once an exchange comes through.
  bool ready = false;
  for (int i = 0; i < 10 && !ready; ++i) ready = utils_exchange({0x3E, 0x00}).has_value();
  ASSERT_TRUE(ready) << "isotprecv did not report an answer";
  for (auto& e : exchanges) {
    std::vector<double> times;
    for (int i = 0; i < std::min(e.rounds, 12); ++i) {
      const auto result = utils_exchange(e.request);
      ASSERT_TRUE(result);
      times.push_back(result->first);
      ASSERT_EQ(hex_word_count(result->second), e.answer);
    }
    e.utils = summary(times);
  }
  receiver.end(SIGKILL);

  // What starting a program costs here, for reading the can-utils figure.
  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    const auto started = Clock::now();
    BackgroundProcess t({"true"}, -1, -1);
    t.wait(5s);
    starts.push_back(ms_since(started));
  }

  std::printf("[isotp lab] request-to-answer time in ms, median (minimum), classic CAN on vcan, 11-bit ids:\n");
  std::printf("[isotp lab] %-17s %17s %17s %17s %19s\n", "exchange", "bridge", "kernel socket", "bridge - kernel",
              "isotpsend/isotprecv");
  for (const auto& e : exchanges)
    std::printf("[isotp lab] %-17s %8.3f (%6.3f) %8.3f (%6.3f) %8.3f (%6.3f) %9.3f (%7.3f)\n", e.name, e.bridge.median,
                e.bridge.minimum, e.kernel.median, e.kernel.minimum, e.bridge.median - e.kernel.median,
                e.bridge.minimum - e.kernel.minimum, e.utils.median, e.utils.minimum);
  std::printf(
      "[isotp lab] bridge: request line written to answer line read; kernel socket: send and receive on an"
      " ISO-TP socket in the test; isotpsend/isotprecv: includes starting isotpsend (starting a program"
      " takes %.3f ms here)\n",
      summary(starts).median);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The main cases on a vcan and across two controller cards: the bridge on
// one card, the ECU on the other.

class IsotpBusLab : public IsotpLab, public ::testing::WithParamInterface<brisolt::lab::CanBus> {
 protected:
  void SetUp() override {
    IsotpLab::SetUp();
    if (IsSkipped()) return;
    BRISOLT_NEEDS_BUS(GetParam());
  }
  static const std::string& near() { return GetParam().near; }
  static const std::string& far() { return GetParam().far; }

  // The failure message of a request, or "ok" with the answer's size.
  std::string outcome(const json& answer) {
    if (answer["ok"] == true) return "ok, " + std::to_string(answer["result"]["bytes"].get<size_t>()) + " bytes";
    return answer["error"]["message"].get<std::string>();
  }
};

TEST_P(IsotpBusLab, ReadsWith11BitAnd29BitIdentifiers) {
  {
    Ecu ecu(far(), 0x7E0, 0x7E8);
    connect(near(), 0x7E8, 0x7E0);
    check_reads("11-bit");
    // The largest request, 586 frames, and the largest answer, timed.
    const Bytes largest = pattern(4095, {0x22, 0xAA}, 7);
    auto started = Clock::now();
    EXPECT_EQ(exchange(largest), (Bytes{0x62, 0xAA, 0, 0, 0x0F, 0xFF}));
    const double request_ms = ms_since(started);
    EXPECT_EQ(ecu.requests().back(), largest);
    started = Clock::now();
    EXPECT_EQ(exchange({0x22, 0xF1, 0x90}), pattern(4095, {0x62, 0xF1, 0x90}));
    const double answer_ms = ms_since(started);
    std::printf("[isotp lab] %s: a 4095-byte request took %.0f ms, a 4095-byte answer %.0f ms (586 frames each)\n",
                GetParam().label.c_str(), request_ms, answer_ms);
    RecordProperty("request_4095_ms", std::to_string(static_cast<long>(request_ms)));
    RecordProperty("answer_4095_ms", std::to_string(static_cast<long>(answer_ms)));
  }
  {
    Ecu ecu(far(), EFF | 0x18DA10F1, EFF | 0x18DAF110);
    const auto answer = connect(near(), 0x18DAF110, 0x18DA10F1, {{"extended", true}});
    EXPECT_EQ(answer["result"]["rxId"], 0x18DAF110);
    EXPECT_EQ(answer["result"]["txId"], 0x18DA10F1);
    EXPECT_EQ(exchange({0x01, 0x0C}), pattern(7, {0x41, 0x0C}));
    EXPECT_EQ(exchange({0x09, 0x02}), pattern(100, {0x49, 0x02, 0x01}));
  }
}

// The bridge's interface set down and up again, or given a new bit rate
// (down, bit rate, up; a vcan has none) while the session is open.
TEST_P(IsotpBusLab, SessionOpenWhileTheInterfaceRestartsOrChangesBitRate) {
  Ecu ecu(far(), 0x7E0, 0x7E8);
  connect(near(), 0x7E8, 0x7E0, {{"timeoutSeconds", 1}});
  for (const long bitrate : {brisolt::lab::LAB_BITRATE, 250000L}) {
    SCOPED_TRACE("restart at " + std::to_string(bitrate) + " bit/s");
    EXPECT_EQ(exchange({0x01, 0x0C}), pattern(7, {0x41, 0x0C}));
    std::vector<std::string> commands = brisolt::lab::restart_commands(GetParam(), near(), bitrate);
    if (far() != near())
      for (const auto& command : brisolt::lab::restart_commands(GetParam(), far(), bitrate))
        commands.push_back(command);
    ip_batch(commands);
    std::vector<std::string> seen;
    for (const Bytes& next : {Bytes{0x09, 0x02}, Bytes{0x3E, 0x00}, Bytes{0x01, 0x0C}})
      seen.push_back(outcome(request(next)));
    std::printf("[isotp lab] %s after a restart at %ld bit/s: %s | %s | %s\n", GetParam().label.c_str(), bitrate,
                seen[0].c_str(), seen[1].c_str(), seen[2].c_str());
    RecordProperty("after_restart", seen[0] + " | " + seen[1] + " | " + seen[2]);
    // The restart is reported once, by the send; that request never went
    // out, so no answer is left over for the next one.
    EXPECT_EQ(seen, (std::vector<std::string>{"Sending the ISO-TP diagnostic request failed: Network is down.",
                                              "ok, 2 bytes", "ok, 7 bytes"}));
  }
}

// A request while the bridge's transmit queue is full (see TransmitStall):
// a card refuses the request's frame with ENOBUFS and the bridge reports
// the system's text; a vcan takes it. The session stays open either way,
// through the restart that frees the queue.
TEST_P(IsotpBusLab, FullTransmitQueueRefusesTheRequest) {
  Ecu ecu(far(), 0x7E0, 0x7E8);
  connect(near(), 0x7E8, 0x7E0, {{"timeoutSeconds", 1}});
  EXPECT_EQ(exchange({0x3E, 0x00}), (Bytes{0x7E, 0x00}));
  {
    brisolt::lab::TransmitStall stall(GetParam());
    const size_t queued = stall.fill();
    const auto answer = request({0x3E, 0x00});
    std::printf("[isotp lab] %s: %zu frames taken before the queue was full; the request answered %s\n",
                GetParam().label.c_str(), queued, answer.dump().c_str());
    if (GetParam().controller) {
      EXPECT_EQ(refusal(answer), "Sending the ISO-TP diagnostic request failed: No buffer space available.");
      EXPECT_EQ(answer["error"]["code"], "NATIVE_IO_ERROR");
      EXPECT_EQ(ecu.requests().size(), 1u) << "the refused request reached the ECU";
    } else {
      EXPECT_EQ(queued, 120u) << "a vcan has no transmit queue to fill";
      EXPECT_EQ(answer["ok"], true) << answer.dump();
    }
  }
  // The interface restarted: reported once, by the next send (as in
  // SessionOpenWhileTheInterfaceRestartsOrChangesBitRate); nothing is left over.
  EXPECT_EQ(refusal(request({0x01, 0x0C})), "Sending the ISO-TP diagnostic request failed: Network is down.");
  EXPECT_EQ(exchange({0x01, 0x0C}), pattern(7, {0x41, 0x0C}));
}

INSTANTIATE_TEST_SUITE_P(Buses, IsotpBusLab, ::testing::ValuesIn(brisolt::lab::can_buses(CLASSIC_BUS)),
                         brisolt::lab::bus_test_name);

}  // namespace
