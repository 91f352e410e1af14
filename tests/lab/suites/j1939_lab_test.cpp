// The J1939 session against the kernel's own J1939 stack on a vcan bus,
// with two J1939 nodes of our own (threads on kernel J1939 sockets) that
// claim their addresses and answer Requests from a table (j1939_node.hpp),
// and a raw CAN socket that watches every frame on the bus. The main cases run again
// across two emulated SJA1000 controller cards (J1939BusLab), and a session
// whose Request no node acknowledges is ended on a card (J1939UnechoedLab).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/j1939.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "can_bus_observer.hpp"
#include "can_buses.hpp"
#include "host_link/protocol/base64.hpp"
#include "j1939_node.hpp"
#include "lab_support.hpp"

namespace {

using brisolt::lab::bytes_of;
using brisolt::lab::counting_bytes;
using brisolt::lab::j1939_address;
using brisolt::lab::J1939Node;
using brisolt::lab::must_run;
using brisolt::lab::run_command;
using brisolt::testing::BridgeProcess;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const BUS = "j1939lab0";
constexpr uint8_t NODE_A = 0x80;
constexpr uint8_t NODE_B = 0x90;
constexpr uint8_t TESTER = 0xF9;
constexpr uint64_t NAME_A = 0x8000A1B2C3D40001ULL;  // arbitrary address capable, industry group 0
constexpr uint64_t NAME_B = 0x8000A1B2C3D40002ULL;
using brisolt::lab::ADDRESS_CLAIMED;
using brisolt::lab::DM1;
using brisolt::lab::DM2;
using brisolt::lab::ENGINE_TEMPERATURE;

using brisolt::lab::base64;

[[noreturn]] void fail(const std::string& doing) { throw std::runtime_error(doing + ": " + std::strerror(errno)); }

// Frames on the bus, each read from a raw socket the moment it arrives
// (see CanBusObserver), and the fields of their 29-bit identifiers.
using Frame = brisolt::lab::CanBusObserver::Frame;
uint8_t pdu_format(const Frame& f) { return (f.id >> 16) & 0xFF; }
uint8_t pdu_specific(const Frame& f) { return (f.id >> 8) & 0xFF; }
uint8_t source_address(const Frame& f) { return f.id & 0xFF; }

// The table of each node.
const std::vector<uint8_t> DM1_A = counting_bytes(0xA0, 20);
const std::vector<uint8_t> DM1_B = counting_bytes(0xB0, 20);
const std::vector<uint8_t> DM2_A = counting_bytes(0x10, 8);   // one frame
const std::vector<uint8_t> DM2_B = counting_bytes(0x20, 10);  // transport protocol

struct Timed {
  json reply;
  std::string line;
  std::chrono::steady_clock::time_point sent, answered;  // request line written, answer line read
};

// The J1939 modules and the suites' vcan. The bus is made once and left in
// place: on this kernel, deleting a device that J1939 sockets have used
// waits for ever on references the J1939 stack keeps, and the guest is
// thrown away after the run anyway.
void bring_up_bus() {
  must_run({"modprobe", "-a", "vcan", "can-j1939"});
  if (::if_nametoindex(BUS) == 0) must_run({"ip", "link", "add", "dev", BUS, "type", "vcan"});
  must_run({"ip", "link", "set", BUS, "up"});
}

class J1939Lab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    bring_up_bus();
    node_a_ = new J1939Node(BUS, NAME_A, NODE_A, {{DM1, DM1_A}, {DM2, DM2_A}}, false);
    node_b_ = new J1939Node(BUS, NAME_B, NODE_B, {{DM1, DM1_B}, {DM2, DM2_B}}, true);
    watch_ = new brisolt::lab::CanBusObserver(BUS, brisolt::lab::CanBusObserver::Reading::as_they_come);
  }
  static void TearDownTestSuite() {
    delete watch_;
    delete node_b_;
    delete node_a_;
    watch_ = nullptr;
    node_a_ = node_b_ = nullptr;
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    bridge_ = std::make_unique<BridgeProcess>(brisolt::lab::BRIDGE_BINARY);
    watch_->clear();
  }

  json call(const json& request) {
    const auto line = bridge_->request(request.dump(), 15s);
    if (!line) throw std::runtime_error("no answer to " + request.dump());
    return json::parse(*line);
  }

  // The answer line to a connect, checked to succeed.
  std::string connect(int source = TESTER) {
    const auto line = bridge_->request(
        json{{"id", "c"}, {"action", "connect_j1939"}, {"interface", BUS}, {"sourceAddress", source}}.dump(), 15s);
    EXPECT_TRUE(line && json::parse(*line)["ok"] == true) << line.value_or("no answer");
    return line.value_or("");
  }

  Timed timed_request(json fields) {
    fields["id"] = "r";
    fields["action"] = "request_j1939";
    Timed timed;
    timed.sent = std::chrono::steady_clock::now();
    const auto line = bridge_->request(fields.dump(), 15s);
    timed.answered = std::chrono::steady_clock::now();
    if (!line) throw std::runtime_error("no answer to " + fields.dump());
    timed.line = *line;
    timed.reply = json::parse(*line);
    return timed;
  }

  json request(json fields) {
    auto timed = timed_request(std::move(fields));
    EXPECT_EQ(timed.reply["ok"], true) << timed.reply.dump();
    return timed.reply["result"];
  }

  // Requests the bridge put on the bus (PGN 0xEA00 from `source`).
  static std::vector<Frame> requests_from(const std::vector<Frame>& frames, uint8_t source) {
    std::vector<Frame> out;
    for (const auto& f : frames)
      if (pdu_format(f) == 0xEA && source_address(f) == source) out.push_back(f);
    return out;
  }

  static json record(uint64_t name, uint32_t pgn, uint8_t address, const std::vector<uint8_t>& data) {
    return {{"interface", BUS},
            {"name", std::to_string(name)},
            {"pgn", pgn},
            {"sourceAddress", address},
            {"data", base64(data)}};
  }

  static J1939Node* node_a_;
  static J1939Node* node_b_;
  static brisolt::lab::CanBusObserver* watch_;
  std::unique_ptr<BridgeProcess> bridge_;
};

J1939Node* J1939Lab::node_a_ = nullptr;
J1939Node* J1939Lab::node_b_ = nullptr;
brisolt::lab::CanBusObserver* J1939Lab::watch_ = nullptr;

// What the kernel itself reports as the interface of an answer: the mend
// for reassembled answers is built on this.
TEST_F(J1939Lab, KernelReportsTheInterfaceOfSingleFramesAndNotOfReassembledAnswers) {
  const int fd = ::socket(AF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_J1939);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  const int index = static_cast<int>(::if_nametoindex(BUS));
  const sockaddr_can bound = j1939_address(J1939_NO_NAME, J1939_NO_PGN, 0xF0, index);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0) << std::strerror(errno);
  std::map<std::pair<uint8_t, uint32_t>, std::pair<int, size_t>> seen;  // (sender, pgn) -> (index, length)
  for (const uint32_t pgn : {DM1, DM2}) {
    const uint8_t data[3] = {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), 0};
    const sockaddr_can to = j1939_address(J1939_NO_NAME, J1939_PGN_REQUEST, NODE_A, index);
    ASSERT_EQ(::sendto(fd, data, 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 3) << std::strerror(errno);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until && !seen.count({NODE_A, pgn})) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      uint8_t buffer[64];
      sockaddr_can from{};
      iovec part{buffer, sizeof buffer};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd, &message, 0);
      if (n > 0) seen[{from.can_addr.j1939.addr, from.can_addr.j1939.pgn}] = {from.can_ifindex, size_t(n)};
    }
  }
  ::close(fd);
  ASSERT_TRUE(seen.count({NODE_A, DM1}) && seen.count({NODE_A, DM2}));
  const auto [dm1_index, dm1_length] = seen[{NODE_A, DM1}];
  const auto [dm2_index, dm2_length] = seen[{NODE_A, DM2}];
  std::printf(
      "[ kernel ] %s has index %d; a reassembled %zu-byte DM1 came with index %d, "
      "a %zu-byte single-frame DM2 with index %d\n",
      BUS, index, dm1_length, dm1_index, dm2_length, dm2_index);
  EXPECT_EQ(dm1_length, 20u);
  EXPECT_EQ(dm2_length, 8u);
  EXPECT_EQ(dm2_index, index);
}

TEST_F(J1939Lab, CollectsDm1OfTwentyBytesFromBothNodesAtTheGlobalAddress) {
  EXPECT_EQ(connect(),
            R"({"id":"c","ok":true,"result":{"connected":true,"interface":"j1939lab0","sourceAddress":249,)"
            R"("mode":"allowlisted-request-only","kernelTransport":"CAN_J1939","allowedPgns":[60928,65226,65227]}})");
  const auto result = request({{"requestedPgn", DM1}, {"timeoutSeconds", 3}});
  EXPECT_EQ(result["requestedPgn"], DM1);
  EXPECT_EQ(result["targetAddress"], 255);
  EXPECT_EQ(result["requestBytes"], 3);
  EXPECT_EQ(result["responseCount"], 2) << result.dump();
  EXPECT_EQ(result["timedOutWithoutResponse"], false);
  auto records = result["responses"];
  ASSERT_EQ(records.size(), 2u) << result.dump();
  std::sort(records.begin(), records.end(),
            [](const json& a, const json& b) { return a["sourceAddress"] < b["sourceAddress"]; });
  EXPECT_EQ(records[0], record(NAME_A, DM1, NODE_A, DM1_A));
  EXPECT_EQ(records[1], record(NAME_B, DM1, NODE_B, DM1_B));
  // The keys of a record in their order.
  EXPECT_EQ(bridge_
                ->request(R"({"id":1,"action":"request_j1939","requestedPgn":65226,"targetAddress":128,)"
                          R"("maximumResponses":1})")
                .value_or(""),
            R"({"id":1,"ok":true,"result":{"requestedPgn":65226,"targetAddress":128,"requestBytes":3,"responses":[)"
            R"({"interface":"j1939lab0","name":")" +
                std::to_string(NAME_A) + R"(","pgn":65226,"sourceAddress":128,"data":")" + base64(DM1_A) +
                R"("}],"responseCount":1,"timedOutWithoutResponse":false}})");
}

TEST_F(J1939Lab, OneTargetCountsOnlyItsAnswersAmongOtherTraffic) {
  connect();
  // Long enough for the other node's answer to come within the collection
  // on a guest starved of CPU.
  const auto result = request({{"requestedPgn", DM1}, {"targetAddress", NODE_A}, {"timeoutSeconds", 3}});
  ASSERT_EQ(result["responseCount"], 1) << result.dump();
  EXPECT_EQ(result["responses"][0], record(NAME_A, DM1, NODE_A, DM1_A));
  // Meanwhile the other node sent its own DM1 (transport protocol
  // announcements from 0x90) and an engine temperature frame.
  const auto frames = watch_->frames(30ms);
  const auto from_b = [&](uint8_t pf) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const auto& f) { return source_address(f) == NODE_B && pdu_format(f) == pf; });
  };
  EXPECT_GE(from_b(0xEC), 1);  // TP.CM
  EXPECT_GE(from_b(0xFE), 1);  // 0xFEEE, engine temperature
}

TEST_F(J1939Lab, AddressClaimedAndDm2) {
  connect();
  auto claimed = request({{"requestedPgn", ADDRESS_CLAIMED}, {"timeoutSeconds", 2}})["responses"];
  ASSERT_EQ(claimed.size(), 2u) << claimed.dump();
  std::sort(claimed.begin(), claimed.end(),
            [](const json& a, const json& b) { return a["sourceAddress"] < b["sourceAddress"]; });
  EXPECT_EQ(claimed[0], record(NAME_A, ADDRESS_CLAIMED, NODE_A, bytes_of(NAME_A, 8)));
  EXPECT_EQ(claimed[1], record(NAME_B, ADDRESS_CLAIMED, NODE_B, bytes_of(NAME_B, 8)));

  // A request to one node ends at its answer; a guest starved of CPU has
  // five seconds to give it.
  const auto dm2_a =
      request({{"requestedPgn", DM2}, {"targetAddress", NODE_A}, {"maximumResponses", 1}, {"timeoutSeconds", 5}});
  EXPECT_EQ(dm2_a["responses"], json::array({record(NAME_A, DM2, NODE_A, DM2_A)})) << dm2_a.dump();
  const auto dm2_b =
      request({{"requestedPgn", DM2}, {"targetAddress", NODE_B}, {"maximumResponses", 1}, {"timeoutSeconds", 5}});
  EXPECT_EQ(dm2_b["responses"], json::array({record(NAME_B, DM2, NODE_B, DM2_B)})) << dm2_b.dump();
}

TEST_F(J1939Lab, MaximumResponsesAndMaximumPayloadBytes) {
  connect();
  const auto first = request({{"requestedPgn", DM1}, {"maximumResponses", 1}, {"timeoutSeconds", 5}});
  ASSERT_EQ(first["responseCount"], 1) << first.dump();
  EXPECT_EQ(first["responses"].size(), 1u);

  const auto cut = request({{"requestedPgn", DM1},
                            {"targetAddress", NODE_B},
                            {"maximumPayloadBytes", 4},
                            {"maximumResponses", 1},
                            {"timeoutSeconds", 5}});
  ASSERT_EQ(cut["responseCount"], 1) << cut.dump();
  // Raised to 8, the 20-byte answer is cut to its first 8 bytes.
  EXPECT_EQ(cut["responses"][0], record(NAME_B, DM1, NODE_B, std::vector<uint8_t>(DM1_B.begin(), DM1_B.begin() + 8)));
  const auto twelve = request({{"requestedPgn", DM1},
                               {"targetAddress", NODE_B},
                               {"maximumPayloadBytes", 12},
                               {"maximumResponses", 1},
                               {"timeoutSeconds", 5}});
  ASSERT_EQ(twelve["responseCount"], 1) << twelve.dump();
  EXPECT_EQ(twelve["responses"][0]["data"], base64(std::vector<uint8_t>(DM1_B.begin(), DM1_B.begin() + 12)));
}

TEST_F(J1939Lab, NobodyAnsweringTimesOutWithoutResponse) {
  connect();
  const auto timed = timed_request({{"requestedPgn", DM2}, {"targetAddress", 0x33}, {"timeoutSeconds", 0.5}});
  EXPECT_EQ(timed.line,
            R"({"id":"r","ok":true,"result":{"requestedPgn":65227,"targetAddress":51,"requestBytes":3,"responses":[],)"
            R"("responseCount":0,"timedOutWithoutResponse":true}})");
  const double seconds = std::chrono::duration<double>(timed.answered - timed.sent).count();
  std::printf("[ figure ] a 0.5 s request nobody answers returned after %.3f s\n", seconds);
  EXPECT_GE(seconds, 0.5);
}

TEST_F(J1939Lab, RefusedRequestsPutNothingOnTheBus) {
  connect();
  struct Refusal {
    json fields;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {{{"requestedPgn", 59904}}, "J1939_POLICY_REJECTED"},
      {{{"requestedPgn", 65262}}, "J1939_POLICY_REJECTED"},
      {{{"requestedPgn", 0}}, "J1939_POLICY_REJECTED"},
      {{{"requestedPgn", DM1}, {"targetAddress", 254}}, "J1939_POLICY_REJECTED"},
      {{{"requestedPgn", DM1}, {"targetAddress", 256}}, "J1939_POLICY_REJECTED"},
      {{{"requestedPgn", DM1}, {"targetAddress", -1}}, "J1939_POLICY_REJECTED"},
      {{{"requestedPgn", DM1}, {"targetAddress", TESTER}}, "J1939_POLICY_REJECTED"},
      {{{"targetAddress", NODE_A}}, "NATIVE_IO_ERROR"},
  };
  for (const auto& refusal : refusals) {
    auto fields = refusal.fields;
    const auto reply = timed_request(fields).reply;
    EXPECT_EQ(reply["ok"], false) << fields.dump();
    EXPECT_EQ(reply["error"]["code"], refusal.code) << reply.dump();
  }
  // A request that passes marks the end: the first Request the tester put
  // on the bus is that one.
  request({{"requestedPgn", DM2}, {"targetAddress", 0x33}, {"timeoutSeconds", 0.1}});
  const auto sent = requests_from(watch_->frames(30ms), TESTER);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(pdu_specific(sent[0]), 0x33);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0xCB, 0xFE, 0x00}));
}

TEST_F(J1939Lab, DisconnectAndReplacingConnect) {
  connect(TESTER);
  const auto replaced = json::parse(connect(0xFA));
  EXPECT_EQ(replaced["result"]["sourceAddress"], 0xFA);
  // The new source address rules: 0xFA is refused as a target, 0xF9 is not.
  const auto self = timed_request({{"requestedPgn", DM1}, {"targetAddress", 0xFA}}).reply;
  EXPECT_EQ(self["error"]["message"], "J1939 request target must differ from the tester source address.");
  const auto result = request({{"requestedPgn", DM2}, {"targetAddress", TESTER}, {"timeoutSeconds", 0.1}});
  EXPECT_EQ(result["timedOutWithoutResponse"], true);
  const auto frames = watch_->frames(30ms);
  EXPECT_EQ(requests_from(frames, 0xFA).size(), 1u);
  EXPECT_EQ(requests_from(frames, TESTER).size(), 0u);

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call({{"id", i}, {"action", "disconnect_j1939"}}).dump(),
              R"({"id":)" + std::to_string(i) + R"(,"ok":true,"result":{"disconnected":true}})");
  const auto closed = timed_request({{"requestedPgn", DM1}}).reply;
  EXPECT_EQ(closed["error"]["code"], "J1939_UNAVAILABLE");
  EXPECT_EQ(closed["error"]["message"], "No Linux J1939 diagnostic session is connected.");
  // A refused connect leaves no session either.
  connect();
  const auto refused = call({{"id", "c"}, {"action", "connect_j1939"}, {"interface", BUS}, {"sourceAddress", 254}});
  EXPECT_EQ(refused["error"]["code"], "J1939_POLICY_REJECTED");
  EXPECT_EQ(timed_request({{"requestedPgn", DM1}}).reply["error"]["code"], "J1939_UNAVAILABLE");
  // An interface that does not exist fails the bind with the system's text.
  const auto missing = call({{"id", "c"}, {"action", "connect_j1939"}, {"interface", "vcan99"}, {"sourceAddress", 1}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"]["message"].get<std::string>().find("No such device"), std::string::npos) << missing.dump();
}

// Figures: how far past its deadline a collection ends, and how soon after
// the last frame of an answer the response line comes when
// "maximumResponses" is reached.
TEST_F(J1939Lab, Figures) {
  connect();
  using milliseconds = std::chrono::duration<double, std::milli>;
  std::vector<double> frame_overruns_ms, line_overruns_ms;
  for (int i = 0; i < 24; ++i) {
    watch_->clear();
    // Half with nobody answering, half with both nodes answering.
    const bool answered = i % 2 == 1;
    const double timeout = answered ? 0.5 : 0.1;
    json fields = answered ? json{{"requestedPgn", ADDRESS_CLAIMED}, {"timeoutSeconds", timeout}}
                           : json{{"requestedPgn", DM2}, {"targetAddress", 0x33}, {"timeoutSeconds", timeout}};
    const auto timed = timed_request(fields);
    ASSERT_EQ(timed.reply["ok"], true) << timed.line;
    EXPECT_EQ(timed.reply["result"]["responseCount"], answered ? 2 : 0) << timed.line;
    const auto sent = requests_from(watch_->frames(30ms), TESTER);
    ASSERT_EQ(sent.size(), 1u);
    // The deadline starts as the send returns. Counted from the Request
    // frame as the watch read it (no earlier than the send), the overrun
    // is at most the true one; counted from writing the request line it
    // also holds reading, checking and sending, so it is at least the true
    // one.
    frame_overruns_ms.push_back(milliseconds(timed.answered - sent[0].seen).count() - timeout * 1000);
    const double elapsed = milliseconds(timed.answered - timed.sent).count();
    line_overruns_ms.push_back(elapsed - timeout * 1000);
    // A collection never ends before its deadline.
    EXPECT_GE(elapsed, timeout * 1000);
  }
  std::vector<double> latencies_ms;
  for (int i = 0; i < 6; ++i) {
    watch_->clear();
    const auto timed = timed_request(
        {{"requestedPgn", DM1}, {"targetAddress", NODE_A}, {"maximumResponses", 1}, {"timeoutSeconds", 5}});
    ASSERT_EQ(timed.reply["result"]["responseCount"], 1) << timed.line;
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& f : watch_->frames(30ms))
      if (source_address(f) == NODE_A && pdu_format(f) == 0xEB && f.seen < timed.answered)
        last = std::max(last.value_or(f.seen), f.seen);
    ASSERT_TRUE(last);
    latencies_ms.push_back(milliseconds(timed.answered - *last).count());
  }
  const auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[160];
    std::snprintf(text, sizeof text, "min %.2f, median %.2f, max %.2f ms over %zu", v.front(), v[v.size() / 2],
                  v.back(), v.size());
    return std::string(text);
  };
  std::printf("[ figure ] collection end past its deadline, from the Request frame: %s requests\n",
              summary(frame_overruns_ms).c_str());
  std::printf("[ figure ] the same from writing the request line (upper bound): %s requests\n",
              summary(line_overruns_ms).c_str());
  std::printf("[ figure ] last answer frame to response line at maximumResponses: %s requests\n",
              summary(latencies_ms).c_str());
}

// ---------------------------------------------------------------------------
// The main cases on the suite's vcan and across two controller cards: the
// bridge on one card, the two nodes on the other. The nodes start after the
// bridge's connect, so that the bridge's side of the kernel's J1939 stack
// hears their address claims (it learns NAMEs from them).

class J1939BusLab : public ::testing::TestWithParam<brisolt::lab::CanBus> {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    bring_up_bus();
  }

  void SetUp() override {
    BRISOLT_LAB_ONLY();
    BRISOLT_NEEDS_BUS(GetParam());
    bridge_ = std::make_unique<BridgeProcess>(brisolt::lab::BRIDGE_BINARY);
  }
  void TearDown() override { stop_nodes(); }

  static const std::string& near() { return GetParam().near; }
  static const std::string& far() { return GetParam().far; }

  void start_nodes() {
    node_a_ = std::make_unique<J1939Node>(far(), NAME_A, NODE_A,
                                          std::map<uint32_t, std::vector<uint8_t>>{{DM1, DM1_A}, {DM2, DM2_A}}, false);
    node_b_ = std::make_unique<J1939Node>(far(), NAME_B, NODE_B,
                                          std::map<uint32_t, std::vector<uint8_t>>{{DM1, DM1_B}, {DM2, DM2_B}}, false);
    std::this_thread::sleep_for(100ms);  // the claims are out
  }
  void stop_nodes() {
    node_b_.reset();
    node_a_.reset();
  }

  json call(const json& request) {
    const auto line = bridge_->request(request.dump(), 15s);
    if (!line) throw std::runtime_error("no answer to " + request.dump());
    return json::parse(*line);
  }
  void connect() {
    const auto answer =
        call({{"id", "c"}, {"action", "connect_j1939"}, {"interface", near()}, {"sourceAddress", TESTER}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["interface"], near());
  }
  json request(json fields) {
    fields["id"] = "r";
    fields["action"] = "request_j1939";
    return call(fields);
  }
  // The records of a successful request, by sender address.
  std::vector<json> records(json fields) {
    const auto answer = request(std::move(fields));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    std::vector<json> out;
    if (answer["ok"] != true) return out;
    for (const auto& r : answer["result"]["responses"]) out.push_back(r);
    std::sort(out.begin(), out.end(),
              [](const json& a, const json& b) { return a["sourceAddress"] < b["sourceAddress"]; });
    return out;
  }
  static json record(uint64_t name, uint32_t pgn, uint8_t address, const std::vector<uint8_t>& data) {
    return {{"interface", near()},
            {"name", std::to_string(name)},
            {"pgn", pgn},
            {"sourceAddress", address},
            {"data", base64(data)}};
  }
  // Frames the cards lost on receiving: an SJA1000 holds only a few frames
  // until the driver reads them, and a guest starved of CPU reads them late
  // (the driver counts each overrun). 0 on a vcan, which loses nothing.
  static uint64_t frames_lost_by_cards() {
    if (!GetParam().controller) return 0;
    uint64_t lost = 0;
    for (const auto& card : {near(), far()})
      for (const char* counter : {"rx_over_errors", "rx_fifo_errors", "rx_dropped"})
        lost +=
            std::stoull(brisolt::lab::read_trimmed("/sys/class/net/" + card + "/statistics/" + counter).value_or("0"));
    return lost;
  }
  // The records of a request that expects `expected`: asked again (at most
  // twice) only when an answer is missing and a card lost a frame meanwhile
  // (a transport-protocol transfer missing one frame is dropped whole by
  // the kernel), so the answers are judged as the bus carried them.
  std::vector<json> records_of_a_lossy_bus(const json& fields, size_t expected) {
    for (int attempt = 0;; ++attempt) {
      const uint64_t lost_before = frames_lost_by_cards();
      auto got = records(fields);
      const uint64_t lost = frames_lost_by_cards() - lost_before;
      if (got.size() >= expected || lost == 0 || attempt == 2) return got;
      std::printf("[ figure ] %s: %zu of %zu answers came while the cards lost %llu frames; asked again\n",
                  GetParam().label.c_str(), got.size(), expected, static_cast<unsigned long long>(lost));
    }
  }
  // DM2 of node A: it ends at the answer, and a guest starved of CPU has
  // five seconds to give it.
  static json dm2_of_node_a() {
    return {{"requestedPgn", DM2}, {"targetAddress", NODE_A}, {"maximumResponses", 1}, {"timeoutSeconds", 5}};
  }
  // The failure message of a request, or "ok" with the number of records.
  static std::string outcome(const json& answer) {
    if (answer["ok"] == true)
      return "ok, " + std::to_string(answer["result"]["responseCount"].get<int>()) + " responses";
    return answer["error"]["message"].get<std::string>();
  }

  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<J1939Node> node_a_, node_b_;
};

// Collections to the global address run to their deadline (every answer
// counts); the deadlines leave a guest starved of CPU room to answer. A
// request to one node ends at its answer.
TEST_P(J1939BusLab, AddressClaimedDm1AndDm2AcrossTheBus) {
  connect();
  start_nodes();
  EXPECT_EQ(records_of_a_lossy_bus({{"requestedPgn", ADDRESS_CLAIMED}, {"timeoutSeconds", 2}}, 2),
            (std::vector<json>{record(NAME_A, ADDRESS_CLAIMED, NODE_A, bytes_of(NAME_A, 8)),
                               record(NAME_B, ADDRESS_CLAIMED, NODE_B, bytes_of(NAME_B, 8))}));
  // 20-byte answers, reassembled by the kernel from transport-protocol frames.
  EXPECT_EQ(records_of_a_lossy_bus({{"requestedPgn", DM1}, {"timeoutSeconds", 3}}, 2),
            (std::vector<json>{record(NAME_A, DM1, NODE_A, DM1_A), record(NAME_B, DM1, NODE_B, DM1_B)}));
  EXPECT_EQ(records_of_a_lossy_bus(
                {{"requestedPgn", DM2}, {"targetAddress", NODE_B}, {"maximumResponses", 1}, {"timeoutSeconds", 5}}, 1),
            std::vector<json>{record(NAME_B, DM2, NODE_B, DM2_B)});
  const auto nobody = request({{"requestedPgn", DM2}, {"targetAddress", 0x33}, {"timeoutSeconds", 0.3}});
  EXPECT_EQ(nobody["result"]["timedOutWithoutResponse"], true) << nobody.dump();
}

// The bridge's interface set down and up again, or given a new bit rate
// (down, bit rate, up; a vcan has none) while the session is open. The
// nodes go with the bus and claim their addresses again after it.
TEST_P(J1939BusLab, SessionOpenWhileTheInterfaceRestartsOrChangesBitRate) {
  connect();
  for (const long bitrate : {brisolt::lab::LAB_BITRATE, 250000L}) {
    SCOPED_TRACE("restart at " + std::to_string(bitrate) + " bit/s");
    start_nodes();
    EXPECT_EQ(records(dm2_of_node_a()), std::vector<json>{record(NAME_A, DM2, NODE_A, DM2_A)});
    stop_nodes();
    std::vector<std::string> commands = brisolt::lab::restart_commands(GetParam(), near(), bitrate);
    if (far() != near())
      for (const auto& command : brisolt::lab::restart_commands(GetParam(), far(), bitrate))
        commands.push_back(command);
    brisolt::lab::ip_batch(commands);
    start_nodes();
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(outcome(request(dm2_of_node_a())));
    std::printf("[ figure ] %s after a restart at %ld bit/s: %s | %s | %s\n", GetParam().label.c_str(), bitrate,
                seen[0].c_str(), seen[1].c_str(), seen[2].c_str());
    RecordProperty("after_restart", seen[0] + " | " + seen[1] + " | " + seen[2]);
    EXPECT_EQ(seen, (std::vector<std::string>{"Receiving parameter-group answers failed: Network is down.",
                                              "ok, 1 responses", "ok, 1 responses"}));
    stop_nodes();
  }
}

// A Request while the bridge's transmit queue is full (see TransmitStall).
// The kernel's J1939 stack sends even a single-frame message from a timer
// of its own: the send is accepted, and a frame the queue refuses is tried
// again for a while before the stack gives up. So the bridge sees no
// ENOBUFS; on a card its Request never goes out and nothing answers. A
// vcan takes the Request and the node answers. The session stays open,
// through the restart that frees the queue.
TEST_P(J1939BusLab, FullTransmitQueueDelaysTheRequestInTheKernel) {
  connect();
  start_nodes();
  const auto dm2 = dm2_of_node_a();
  EXPECT_EQ(records(dm2), std::vector<json>{record(NAME_A, DM2, NODE_A, DM2_A)});
  const std::string receive_failed = "Receiving parameter-group answers failed: ";
  {
    brisolt::lab::TransmitStall stall(GetParam());
    const size_t queued = stall.fill();
    auto long_wait = dm2;
    long_wait["timeoutSeconds"] = 4;
    const auto started = std::chrono::steady_clock::now();
    const auto answer = request(long_wait);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ figure ] %s: %zu frames taken before the queue was full; a 4 s request answered after %.2f s: %s\n",
                GetParam().label.c_str(), queued, seconds, answer.dump().c_str());
    RecordProperty("stalled_request", answer.dump());
    if (GetParam().controller) {
      if (answer["ok"] == true) {
        EXPECT_EQ(answer["result"]["requestBytes"], 3);
        EXPECT_EQ(answer["result"]["timedOutWithoutResponse"], true) << answer.dump();
      } else {
        EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(receive_failed, 0), 0u) << answer.dump();
      }
    } else {
      EXPECT_EQ(queued, 120u) << "a vcan has no transmit queue to fill";
      EXPECT_EQ(answer["result"]["responseCount"], 1) << answer.dump();
    }
    // The nodes go with the restart and claim their addresses again after it
    // (the bridge's side forgets every NAME when its interface goes down).
    stop_nodes();
  }
  // The nodes' address claims must find the bridge's interface up again, or
  // its side never learns their NAMEs (on a busy machine a card takes a
  // while to come back after the restart).
  EXPECT_TRUE(brisolt::lab::wait_until(
      [] {
        // "unknown" on a vcan, which has no carrier of its own.
        const auto state = brisolt::lab::read_trimmed("/sys/class/net/" + near() + "/operstate");
        return state == "up" || state == "unknown";
      },
      10s))
      << near() << " did not come up after the restart";
  start_nodes();
  // The restart is reported once, as in SessionOpenWhileTheInterfaceRestartsOrChangesBitRate.
  const auto restarted = request(dm2);
  EXPECT_EQ(restarted["ok"], false) << restarted.dump();
  EXPECT_EQ(restarted["error"]["message"], receive_failed + "Network is down.") << restarted.dump();
  // A claim the card missed while it came back shows as NAME "0": the nodes
  // claim again (at most twice) before the answer is judged.
  auto answer = records(dm2);
  for (int again = 0; again < 2 && answer.size() == 1 && answer[0]["name"] == "0"; ++again) {
    std::printf("[ figure ] %s: the nodes' claims were missed after the restart; they claim again\n",
                GetParam().label.c_str());
    stop_nodes();
    start_nodes();
    answer = records(dm2);
  }
  EXPECT_EQ(answer, std::vector<json>{record(NAME_A, DM2, NODE_A, DM2_A)});
}

INSTANTIATE_TEST_SUITE_P(Buses, J1939BusLab, ::testing::ValuesIn(brisolt::lab::can_buses(BUS)),
                         brisolt::lab::bus_test_name);

// ---------------------------------------------------------------------------
// A bus that never gives the bridge's frame back. The kernel's J1939 stack
// counts a sent frame as pending until its echo returns from the driver, and
// the release of the socket waits (interruptibly, with no limit of its own)
// until nothing is pending; only the stack's echo time-out (10 s) ends a
// wait for an echo that never comes, as on a bus where no node acknowledges
// (an adapter alone on its bus, a bus off, an unplugged harness). The lab
// makes one with a TransmitStall on the bridge's card, without filling the
// queue: the Request goes into the controller and the driver never hears
// that it went out. A card whose peer card is merely down is no such bus:
// the emulated bus completes every transmission.

// A kernel J1939 socket of this process at the tester address on
// `interface`, closed plainly a moment after a Request (see plain_close).
brisolt::lab::PlainClose plain_close_after_a_request(const std::string& interface, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_J1939);
  if (fd < 0) fail("J1939 socket");
  const int on = 1;
  const int index = static_cast<int>(::if_nametoindex(interface.c_str()));
  const sockaddr_can bound = j1939_address(J1939_NO_NAME, J1939_NO_PGN, TESTER, index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
    fail("J1939 socket set-up");
  const uint8_t data[3] = {static_cast<uint8_t>(DM2), static_cast<uint8_t>(DM2 >> 8), 0};
  const sockaddr_can to = j1939_address(J1939_NO_NAME, J1939_PGN_REQUEST, J1939_NO_ADDR, index);
  EXPECT_EQ(::sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 3)
      << std::strerror(errno);
  std::this_thread::sleep_for(200ms);  // as long as the bridge's request collects
  return brisolt::lab::plain_close(fd, limit);
}

class J1939UnechoedLab : public ::testing::Test {
 protected:
  static inline const brisolt::lab::CanBus CARDS{"controllers", brisolt::lab::CONTROLLER_A, brisolt::lab::CONTROLLER_B,
                                                 true};

  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    bring_up_bus();
  }
  void SetUp() override {
    BRISOLT_LAB_ONLY();
    BRISOLT_NEEDS_BUS(CARDS);
  }

  static json call_on(BridgeProcess& bridge, const json& request, std::chrono::milliseconds limit = 15s) {
    const auto line = bridge.request(request.dump(), limit);
    return line ? json::parse(*line) : json{{"ok", "no answer within " + std::to_string(limit.count()) + " ms"}};
  }
  static json connect_request() {
    return {{"id", "c"}, {"action", "connect_j1939"}, {"interface", CARDS.near}, {"sourceAddress", TESTER}};
  }
  // A Request to node A that nobody answers: its frame never comes back.
  static void unanswered_request(BridgeProcess& bridge) {
    const auto answer = call_on(bridge, {{"id", "r"},
                                         {"action", "request_j1939"},
                                         {"requestedPgn", DM2},
                                         {"targetAddress", NODE_A},
                                         {"timeoutSeconds", 0.2}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["timedOutWithoutResponse"], true) << answer.dump();
  }
  static double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(J1939UnechoedLab, EndingASessionWhoseRequestIsNeverEchoed) {
  // The kernel's own wait, side by side.
  {
    brisolt::lab::TransmitStall stall(CARDS);
    const auto plain = plain_close_after_a_request(CARDS.near, 15s);
    std::printf("[ figure ] a plain close of a kernel J1939 socket whose Request is never echoed %s after %.0f ms\n",
                plain.by_itself ? "returned" : "still waited (ended by a signal)", plain.ms);
    RecordProperty("plain_close_ms", std::to_string(std::lround(plain.ms)));
    EXPECT_GT(plain.ms, 3000) << "the kernel did not wait for the echo: the bus is not silent";
  }

  // disconnect_j1939, then at once a connect at the same address, and a
  // replacing connect_j1939 over a session whose Request is never echoed.
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  double disconnect_ms = 0, replace_ms = 0;
  {
    brisolt::lab::TransmitStall stall(CARDS);
    EXPECT_EQ(call_on(bridge, connect_request())["ok"], true);
    unanswered_request(bridge);
    auto started = std::chrono::steady_clock::now();
    const auto disconnected = bridge.request(R"({"id":"d","action":"disconnect_j1939"})", 5s);
    disconnect_ms = ms_since(started);
    ASSERT_TRUE(disconnected) << "disconnect_j1939 did not answer within 5 s";
    EXPECT_EQ(*disconnected, R"({"id":"d","ok":true,"result":{"disconnected":true}})");
    const auto again = call_on(bridge, connect_request());
    EXPECT_EQ(again["ok"], true) << "the address is still taken: " << again.dump();

    unanswered_request(bridge);
    started = std::chrono::steady_clock::now();
    const auto replaced = call_on(bridge, connect_request(), 5s);
    replace_ms = ms_since(started);
    EXPECT_EQ(replaced["ok"], true) << replaced.dump();
    EXPECT_EQ(call_on(bridge, {{"action", "disconnect_j1939"}})["ok"], true);
  }
  std::printf(
      "[ figure ] Request never echoed: disconnect_j1939 answered after %.0f ms, a replacing"
      " connect_j1939 after %.0f ms\n",
      disconnect_ms, replace_ms);
  RecordProperty("disconnect_ms", std::to_string(std::lround(disconnect_ms)));
  RecordProperty("replacing_connect_ms", std::to_string(std::lround(replace_ms)));

  // Once the bus carries frames again (the stall's end restarts the card),
  // the bridge's next session at the same address is answered. The NAME is
  // left out: a claim the card missed while it came back shows as "0" (see
  // FullTransmitQueueDelaysTheRequestInTheKernel).
  ASSERT_TRUE(brisolt::lab::wait_until(
      [] { return brisolt::lab::read_trimmed("/sys/class/net/" + CARDS.near + "/operstate") == "up"; }, 10s));
  EXPECT_EQ(call_on(bridge, connect_request())["ok"], true);
  {
    J1939Node node(CARDS.far, NAME_A, NODE_A, {{DM2, DM2_A}}, false);
    const auto answer = call_on(bridge, {{"id", "r"},
                                         {"action", "request_j1939"},
                                         {"requestedPgn", DM2},
                                         {"targetAddress", NODE_A},
                                         {"maximumResponses", 1},
                                         {"timeoutSeconds", 5}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_EQ(answer["result"]["responseCount"], 1) << answer.dump();
    const auto& record = answer["result"]["responses"][0];
    EXPECT_EQ(record["sourceAddress"], NODE_A);
    EXPECT_EQ(record["data"], base64(DM2_A));
  }

  // The bridge asked to end while its session's Request is never echoed:
  // at the end of its input it exits with 0; on SIGTERM the request in
  // progress is cut short, never answered, and the bridge ends by the
  // signal.
  struct Leaving {
    const char* name;
    const char* key;  // of the test properties
    bool by_signal;
  };
  for (const Leaving& way : {Leaving{"end of input", "exit_ms", false}, Leaving{"SIGTERM", "sigterm_ms", true}}) {
    SCOPED_TRACE(way.name);
    brisolt::lab::TransmitStall stall(CARDS);
    BridgeProcess leaving(brisolt::lab::BRIDGE_BINARY);
    EXPECT_EQ(call_on(leaving, connect_request())["ok"], true);
    if (way.by_signal) {
      leaving.send(json{
          {"id", "r"},
          {"action", "request_j1939"},
          {"requestedPgn", DM2},
          {"targetAddress", NODE_A},
          {"timeoutSeconds",
           10}}.dump());
      std::this_thread::sleep_for(500ms);  // the request collects
    } else {
      unanswered_request(leaving);
    }
    const auto started = std::chrono::steady_clock::now();
    if (way.by_signal)
      leaving.signal(SIGTERM);
    else
      leaving.close_stdin();
    const auto status = leaving.wait(5s);
    const double ended_ms = ms_since(started);
    ASSERT_TRUE(status) << "the bridge did not end within 5 s";
    if (way.by_signal) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
      EXPECT_EQ(leaving.read_rest(1s), "") << "the request cut short was answered";
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
    EXPECT_EQ(leaving.stderr_text(), "");
    std::printf("[ figure ] Request never echoed, %s: the bridge ended after %.0f ms\n", way.name, ended_ms);
    RecordProperty(way.key, std::to_string(std::lround(ended_ms)));
  }
  std::fflush(stdout);
}

}  // namespace
