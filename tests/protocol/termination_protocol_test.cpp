// The bridge stopped from outside, as hosts stop a child: SIGTERM, SIGINT or
// SIGHUP release what is open as the end of input does, and the bridge then
// ends by that signal. The serial port on a pseudo-terminal shows the
// release: its settings come back, and its exclusive mode and lock go.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "host_link/protocol/base64.hpp"
#include "protocol_support.hpp"
#include "pty_peer.hpp"

namespace {

using brisolt::testing::BridgeProcess;
using brisolt::testing::canonical_mode;
using brisolt::testing::exclusive_mode;
using brisolt::testing::expect_whole_lines;
using brisolt::testing::lock_is_free;
using brisolt::testing::pattern;
using brisolt::testing::Pty;
using brisolt::testing::Streamer;
using brisolt::testing::wait_until_output_is_full;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string BRIDGE = brisolt::testing::bridge_under_test();

void connect(BridgeProcess& bridge, const Pty& pty) {
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_serial","port":")" + pty.path + "\"}"),
            R"({"id":1,"ok":true,"result":{"connected":true,"port":")" + pty.path + R"(","baudrate":38400}})");
  ASSERT_FALSE(canonical_mode(pty.slave)) << "the port is open in raw mode";
  ASSERT_TRUE(exclusive_mode(pty.slave));
  ASSERT_FALSE(lock_is_free(pty.path));
}

// Ends by `number`; gives the time from `since` to the end.
std::chrono::milliseconds expect_ended_by(BridgeProcess& bridge, int number,
                                          std::chrono::steady_clock::time_point since) {
  const auto status = bridge.wait(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  EXPECT_TRUE(status) << "the bridge did not end";
  if (status) {
    EXPECT_TRUE(WIFSIGNALED(*status)) << "exit status " << (WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
    if (WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), number);
    }
  }
  return took;
}

void expect_port_released(const Pty& pty) {
  EXPECT_TRUE(canonical_mode(pty.slave)) << "the port's settings were not given back";
  EXPECT_FALSE(exclusive_mode(pty.slave)) << "the port was left in exclusive mode";
  EXPECT_TRUE(lock_is_free(pty.path)) << "the port's lock was left held";
}

struct SignalCase {
  int number;
  const char* name;
};

class StoppedBySignal : public ::testing::TestWithParam<SignalCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBySignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StoppedBySignal, ReleasesAStreamingPortAndEndsByTheSignal) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  connect(bridge, pty);
  Streamer streamer(pty.master);
  ASSERT_TRUE(bridge.read_line(10s)) << "the stream started";

  const auto start = std::chrono::steady_clock::now();
  bridge.signal(GetParam().number);
  const std::string rest = bridge.read_rest(10s);  // the host goes on reading
  const auto took = expect_ended_by(bridge, GetParam().number, start);
  std::printf("[ figures  ] %s with a streaming port: ended after %lld ms\n", GetParam().name,
              static_cast<long long>(took.count()));
  expect_port_released(pty);
  expect_whole_lines(rest);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST_P(StoppedBySignal, HostThatReadsNothingDoesNotHoldTheRelease) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  connect(bridge, pty);
  Streamer trickle(pty.master, 64, 2ms);  // a little at a time: each event line stays short
  ASSERT_TRUE(wait_until_output_is_full(bridge)) << "the output never filled";

  const auto start = std::chrono::steady_clock::now();
  bridge.signal(GetParam().number);
  const auto took = expect_ended_by(bridge, GetParam().number, start);
  std::printf("[ figures  ] %s with a full output: ended after %lld ms\n", GetParam().name,
              static_cast<long long>(took.count()));
  expect_port_released(pty);
  expect_whole_lines(bridge.read_rest(2s));
}

// Event lines longer than one atomic pipe write, and a host that reads
// none of them: no line is begun that the pipe cannot take whole, so the
// end comes at once and what the host reads afterwards is whole.
TEST(StoppedBySignal, FullOutputOfLongLinesEndsAtOnceWithWholeLines) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(R"({"id":1,"action":"connect_serial","port":")" + pty.path + R"(","baudrate":921600})"),
            R"({"id":1,"ok":true,"result":{"connected":true,"port":")" + pty.path + R"(","baudrate":921600}})");
  Streamer streamer(pty.master, 4096);
  ASSERT_TRUE(wait_until_output_is_full(bridge)) << "the output never filled";

  const auto start = std::chrono::steady_clock::now();
  bridge.signal(SIGTERM);
  const auto took = expect_ended_by(bridge, SIGTERM, start);
  std::printf("[ figures  ] SIGTERM with a full output of long lines: ended after %lld ms\n",
              static_cast<long long>(took.count()));
  expect_port_released(pty);
  expect_whole_lines(bridge.read_rest(2s));
}

TEST(StoppedBySignal, RequestInProgressIsCutShortAndItsAnswerNeverWritten) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  connect(bridge, pty);
  // Nobody reads at the adapter's end: the line fills and a write waits
  // for its time-out (2 s and the bytes' time on the wire).
  const std::string block = brisolt::host_link::encode_base64(pattern(4096));
  for (int id = 2;; ++id) {
    bridge.send(R"({"id":)" + std::to_string(id) + R"(,"action":"write_serial","data":")" + block + "\"}");
    const auto answer = bridge.read_line(1s);
    if (!answer) break;  // this write is waiting
    ASSERT_EQ(*answer, R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"written":4096}})");
    ASSERT_LT(id, 200) << "the line never filled";
  }

  const auto start = std::chrono::steady_clock::now();
  bridge.signal(SIGTERM);
  const std::string rest = bridge.read_rest(10s);
  const auto took = expect_ended_by(bridge, SIGTERM, start);
  std::printf("[ figures  ] SIGTERM during a waiting write: ended after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(rest, "") << "the cut-short request was answered";
  expect_port_released(pty);
}

TEST(StoppedBySignal, IdleBridgeEndsByTheSignal) {
  BridgeProcess bridge(BRIDGE);
  ASSERT_TRUE(bridge.request(R"({"id":1,"action":"status"})"));
  const auto start = std::chrono::steady_clock::now();
  bridge.signal(SIGTERM);
  expect_ended_by(bridge, SIGTERM, start);
  EXPECT_EQ(bridge.read_rest(2s), "");
}

}  // namespace
