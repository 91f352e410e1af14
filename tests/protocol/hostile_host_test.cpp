// The bridge under hostile and careless hosts: lines it must refuse without
// crashing or holding them, inputs that are not plain blocking pipes, words
// of the host that must not choose a failure code, and hosts that stop
// reading while events flow.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <termios.h>

#include "bridge_process.hpp"
#include "protocol_support.hpp"
#include "pty_peer.hpp"

namespace {

using brisolt::testing::BridgeProcess;
using brisolt::testing::canonical_mode;
using brisolt::testing::exclusive_mode;
using brisolt::testing::lock_is_free;
using brisolt::testing::Pty;
using brisolt::testing::Streamer;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string BRIDGE = brisolt::testing::bridge_under_test();

using brisolt::testing::exit_status;
using brisolt::testing::expect_whole_lines;
using brisolt::testing::not_allowlisted;
using brisolt::testing::wait_until_output_is_full;

// A figure from /proc/<pid>/status, in kB.
long proc_status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// ---- deep nesting

TEST(HostileLine, DeeplyNestedIdIsRefusedAndTheBridgeGoesOn) {
  BridgeProcess bridge(BRIDGE);
  const std::string deep = R"({"id":)" + std::string(50000, '[') + std::string(50000, ']') + R"(,"action":"status"})";
  const auto line = bridge.request(deep);
  ASSERT_TRUE(line) << "the bridge died";
  const auto reply = json::parse(*line);
  EXPECT_TRUE(reply["id"].is_null());
  EXPECT_EQ(reply["error"]["code"], "NATIVE_IO_ERROR");
  EXPECT_EQ(reply["error"]["message"], "Request line nests arrays or objects deeper than 64 levels.");
  EXPECT_EQ(bridge.request(R"({"id":2})"), not_allowlisted("2"));
  // Sixty-four levels in all, the request object included, are still served.
  const std::string id64 = std::string(62, '[') + "{}" + std::string(62, ']');
  EXPECT_EQ(bridge.request(R"({"id":)" + id64 + "}"), not_allowlisted(id64));
}

// ---- inputs that are not blocking pipes

class InputKindTest : public ::testing::TestWithParam<BridgeProcess::Input> {};

TEST_P(InputKindTest, WaitsForRequestsAndEndsOnlyAtTheRealEnd) {
  BridgeProcess bridge(BRIDGE, {}, GetParam());
  // Nothing arrives for a while: the bridge must wait, not take it as the end.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bridge.request(R"({"id":1})"), not_allowlisted("1"));
  bridge.send_raw(R"({"id":2})");
  std::this_thread::sleep_for(50ms);
  bridge.send_raw("\n");
  EXPECT_EQ(bridge.read_line(), not_allowlisted("2"));
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_line(2s), std::nullopt);
  EXPECT_EQ(exit_status(bridge), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputKindTest,
                         ::testing::Values(BridgeProcess::Input::nonblocking_pipe, BridgeProcess::Input::socket),
                         [](const auto& info) {
                           return info.param == BridgeProcess::Input::socket ? "Socket" : "NonBlockingPipe";
                         });

// ---- the host's words never choose the code

TEST(HostileLine, UnparsableLinesAreGeneralFailuresWhateverTheyQuote) {
  BridgeProcess bridge(BRIDGE);
  for (const std::string line :
       {R"({"j1939 allowlist)", R"("not found)", R"({"id":1,"timeout permission)", R"({"socketcan": powered off})"}) {
    const auto reply = bridge.request(line);
    ASSERT_TRUE(reply);
    const auto parsed = json::parse(*reply);
    EXPECT_TRUE(parsed["id"].is_null()) << *reply;
    EXPECT_EQ(parsed["error"]["code"], "NATIVE_IO_ERROR") << *reply;
  }
}

TEST(HostileLine, AKeywordInAPortPathDoesNotChooseTheCode) {
  BridgeProcess bridge(BRIDGE);
  const auto reply = bridge.request(R"({"id":3,"action":"connect_serial","port":"/dev/permission-x"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["error"]["code"], "DEVICE_NOT_FOUND") << *reply;
}

// ---- the id as the host wrote it

TEST(HostileLine, IdKeepsItsKeyOrderAndItsDigits) {
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request(R"({"id":{"b":1,"a":2},"action":"nope"})"), not_allowlisted(R"({"b":1,"a":2})"));
  EXPECT_EQ(bridge.request(R"({"id":1267650600228229401496703205376,"action":"nope"})"),
            not_allowlisted("1267650600228229401496703205376"));
  EXPECT_EQ(bridge.request(R"({"id": { "z" : [ 1.50 , "\u00E9" ] } ,"action":"nope"})"),
            not_allowlisted(R"({"z":[1.50,"\u00e9"]})"));
}

// ---- bounded input

TEST(HostileLine, LineOverOneMebibyteIsRefusedWithoutBeingHeld) {
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(R"({"id":0})"), not_allowlisted("0"));
  const long before = proc_status_kb(bridge.pid(), "VmHWM");
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) bridge.send_raw(block);
  bridge.send_raw("\n");
  const auto line = bridge.read_line(30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"id":null,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"Request line is longer than 1048576 bytes."}})");
  const long peak = proc_status_kb(bridge.pid(), "VmHWM");
  std::printf("[ figures  ] 300 MB line: peak resident %ld kB before, %ld kB after\n", before, peak);
  EXPECT_LT(peak - before, 16 * 1024) << "the bridge held the line";
  EXPECT_EQ(bridge.request(R"({"id":1})"), not_allowlisted("1"));
  // One byte under the bound is still a request; one over is not.
  EXPECT_EQ(bridge.request(R"({"id":2})" + std::string((1 << 20) - 8, ' ')), not_allowlisted("2"));
  const auto over = bridge.request(R"({"id":3})" + std::string((1 << 20) - 7, ' '));
  ASSERT_TRUE(over);
  EXPECT_TRUE(json::parse(*over)["id"].is_null()) << *over;
}

// ---- hosts that stop reading

// Streams serial bytes until the bridge's output pipe is full and stays full.
void fill_output(BridgeProcess& bridge, Pty& pty) {
  ASSERT_TRUE(bridge.request(R"({"id":1,"action":"connect_serial","port":")" + pty.path + "\"}"));
  ASSERT_TRUE(wait_until_output_is_full(bridge)) << "the output never filled";
}

TEST(StuckHost, EndOfInputEndsTheBridgeWithinASecondWhileItsOutputIsFull) {
  Pty pty;
  ASSERT_TRUE(canonical_mode(pty.slave));
  BridgeProcess bridge(BRIDGE);
  Streamer streamer(pty.master);
  fill_output(bridge, pty);
  ASSERT_FALSE(canonical_mode(pty.slave)) << "the port is open in raw mode";

  const auto start = std::chrono::steady_clock::now();
  bridge.close_stdin();
  const int status = exit_status(bridge, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("[ figures  ] exit after end of input with a full output: %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(canonical_mode(pty.slave)) << "the port was not released";
  // Every line that reached the pipe is whole.
  for (;;) {
    const auto line = bridge.read_line(200ms);
    if (!line) break;
    ASSERT_NO_THROW(json::parse(*line)) << *line;
  }
}

// The host stops reading while the port streams, sends one more request and
// closes its input: the request waits for its turn behind the stream's
// writer, which waits on the host. Both are let go a second after the end
// of input, the port is released for the next program, and the bridge ends
// with a failure status, its answer undelivered.
TEST(StuckHost, PendingRequestDoesNotHoldTheBridgeAfterEndOfInput) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  Streamer streamer(pty.master, 256, 1ms);
  fill_output(bridge, pty);
  ASSERT_TRUE(exclusive_mode(pty.slave));

  bridge.send(R"({"id":2,"action":"status"})");
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  bridge.close_stdin();
  const int status = exit_status(bridge, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("[ figures  ] exit after end of input with a request behind a full output: %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(status, 1) << "the bridge did not end, or its answer counted as delivered";
  EXPECT_TRUE(canonical_mode(pty.slave)) << "the port's settings were not given back";
  EXPECT_FALSE(exclusive_mode(pty.slave)) << "the port was left in exclusive mode";
  EXPECT_TRUE(lock_is_free(pty.path)) << "another program cannot take the port";
  for (;;) {
    const auto line = bridge.read_line(200ms);
    if (!line) break;
    ASSERT_NO_THROW(json::parse(*line)) << *line;
  }
}

TEST(StuckHost, DisconnectDoesNotWaitForTheHostToRead) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  Streamer streamer(pty.master);
  fill_output(bridge, pty);
  bridge.send(R"({"id":9,"action":"disconnect_serial"})");
  // The port is released while the host still reads nothing.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!canonical_mode(pty.slave) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(canonical_mode(pty.slave)) << "disconnect waited on the host";
  // Once the host reads: whole lines, the response, and no event after it.
  bool answered = false;
  for (;;) {
    const auto line = bridge.read_line(answered ? 300ms : 10s);
    if (!line) break;
    ASSERT_NO_THROW(json::parse(*line)) << *line;
    if (answered) ADD_FAILURE() << "line after the disconnect response: " << *line;
    if (*line == R"({"id":9,"ok":true,"result":{"disconnected":true}})") answered = true;
  }
  EXPECT_TRUE(answered);
  bridge.close_stdin();
  EXPECT_EQ(exit_status(bridge), 0);
}

// ---- hosts that are slow, not gone

// The port streams as fast as a pseudo-terminal carries: each of the
// bridge's reads is 4096 bytes, an event line of about 5.5 KB, longer than
// one atomic pipe write.
void connect_at_921600(BridgeProcess& bridge, Pty& pty) {
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_serial","port":")" + pty.path + R"(","baudrate":921600})"),
            R"({"id":1,"ok":true,"result":{"connected":true,"port":")" + pty.path + R"(","baudrate":921600}})");
}

TEST(SlowHost, HostBusyAfterItsEndOfInputGetsWholeLinesAndStatusZero) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  connect_at_921600(bridge, pty);
  Streamer streamer(pty.master, 4096);
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;)
    ASSERT_TRUE(bridge.read_line(5s)) << "the stream stopped";
  ASSERT_TRUE(wait_until_output_is_full(bridge)) << "the output never filled";
  bridge.close_stdin();
  std::this_thread::sleep_for(500ms);  // busy elsewhere, then reads everything
  expect_whole_lines(bridge.read_rest(10s));
  EXPECT_EQ(exit_status(bridge), 0);
  EXPECT_TRUE(canonical_mode(pty.slave)) << "the port was not released";
}

// A kibibyte every 0.3 s frees one of the pipe's pages only about every
// 1.2 s, longer than the grace for a host that reads nothing: it still
// reads, so it is not gone.
TEST(SlowHost, HostReadingAKibibyteAtATimeGetsWholeLinesAndStatusZero) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  connect_at_921600(bridge, pty);
  Streamer streamer(pty.master, 4096);
  const auto sip_for = [&](std::chrono::milliseconds span) {
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
      bridge.read_some(1024, 1s);
      std::this_thread::sleep_for(300ms);
    }
  };
  ASSERT_TRUE(wait_until_output_is_full(bridge)) << "the output never filled";
  sip_for(3s);
  bridge.close_stdin();
  sip_for(2s);
  const int status = exit_status(bridge);
  expect_whole_lines(bridge.read_rest(10s));
  EXPECT_EQ(status, 0) << "a host that reads slowly was taken for gone";
}

TEST(StuckHost, HostThatClosedInputAndReadsNoResponseIsLetGo) {
  BridgeProcess bridge(BRIDGE);
  // Far more answers than the pipe holds, and nobody reading them.
  std::string burst;
  for (int i = 0; i < 5000; ++i) burst += R"({"id":)" + std::to_string(i) + "}\n";
  bridge.send_raw(burst);
  bridge.close_stdin();
  const int status = exit_status(bridge, 5s);
  EXPECT_EQ(status, 1) << "answers were left undelivered, which is a failure";
}

}  // namespace
