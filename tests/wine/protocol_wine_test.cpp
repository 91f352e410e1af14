// The Windows build as a host runs it: brisolt_native_io.exe under Wine,
// its standard input and output on pipes. The same requests must give the
// same bytes as the Linux build; "status" describes Windows; end of input,
// a closed output and CR before LF behave as on Linux.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "bridge_process.hpp"
#include "wine_bridge.hpp"

namespace brisolt::testing {
namespace {

using namespace std::chrono_literals;

// Path text from a build-time macro. The Linux build it points at serves as the reference in the
// byte comparison; the remaining tests run only the Windows build.
constexpr const char* LINUX_BRIDGE = BRISOLT_LINUX_BRIDGE;

// Turns a raw wait status into an exit code. It gives -1 when the bridge is still running at the
// limit or died by a signal; a real exit code is never negative, so the caller's comparison with 0
// or 1 fails too.
int exit_status(BridgeProcess& bridge, std::chrono::milliseconds limit = 30s) {
  const auto status = bridge.wait(limit);
  EXPECT_TRUE(status.has_value()) << "bridge did not end";
  if (!status) return -1;
  EXPECT_TRUE(WIFEXITED(*status)) << "bridge ended by a signal";
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Every output line of `input` sent at once, then the end of input.
std::vector<std::string> answers(BridgeProcess& bridge, const std::string& input) {
  // The whole input goes out before any answer is read, so the bridge has to keep taking input
  // while its answers are still unread.
  bridge.send_raw(input);
  // End of input makes the bridge finish and close its output, which is what ends the reading loop
  // below with an empty optional.
  bridge.close_stdin();
  std::vector<std::string> lines;
  while (auto line = bridge.read_line(30s)) lines.push_back(*line);
  // Checked only after the output is drained: a bridge left with unread answers may end with 1
  // instead of 0.
  EXPECT_EQ(exit_status(bridge), 0);
  return lines;
}

// The expected text is not written here; it comes from running the Linux build on the same input.
// A new request fits only if its answer names nothing of the system. The string holding a NUL
// needs its explicit length of 12 (9 bytes of object, the NUL, 2 more), or it would be cut at the
// NUL.
TEST(WindowsProtocol, TheSameRequestsGiveTheSameBytesAsOnLinux) {
  // Requests whose answers do not depend on the system: malformed lines,
  // ids of every kind, refusals of every channel's own checks.
  const std::vector<std::string> requests = {
      R"({"id":7})",
      R"(not json)",
      R"([1,2])",
      R"({"id":"text","action":"nope"})",
      R"({"id":1.5,"action":"status_x"})",
      R"({"id":{"nested":[1,{"a":null}]},"action":"disconnect_serial"})",
      R"({"id":-0,"action":"disconnect_serial"})",
      R"({"id":null,"action":"write_serial","data":"!!"})",
      R"({"id":2,"action":"connect_serial","port":""})",
      std::string(R"({"id":3,"action":"connect_serial","port":")") + std::string(513, 'C') + R"("})",
      R"({"id":4,"action":"connect_serial","port":"COM3","baudrate":300})",
      R"({"id":5,"action":"connect_serial","port":"COM3","baudrate":"abc"})",
      R"({"id":6,"action":"connect_serial","port":"COM3","baudrate":1e400})",
      R"({"id":8,"action":"write_serial","data":"QUJD"})",
      R"({"id":9,"action":"disconnect_can"})",
      R"({"id":10,"action":"request_isotp","data":"AQA="})",
      R"({"id":11,"action":"request_j1939","requestedPgn":65226})",
      R"({"id":"\u00e9\ud83d\ude00","action":"disconnect_j1939","extra":"\u0000"})",
      "\xEF\xBB\xBF{\"id\":12,\"action\":\"disconnect_isotp\"}",
      "{\"id\":13,\"action\":\"disconnect_serial\"}\r",
      std::string("{\"id\":14}\0{}", 12),
      std::string(1024 * 1024 + 10, ' '),
      R"({"id":15,"action":"disconnect_serial"})",
  };
  // Each request gets one line feed, so the one ending in CR arrives as CR LF. The line of 1 MiB
  // plus 10 spaces is followed by an ordinary request, which shows that the bridge still answers
  // after it.
  std::string input;
  for (const auto& r : requests) input += r + "\n";

  BridgeProcess linux_bridge(LINUX_BRIDGE);
  const auto expected = answers(linux_bridge, input);
  // Every request, malformed or not, must give exactly one line; otherwise index i would no longer
  // pair an answer with its request.
  ASSERT_EQ(expected.size(), requests.size());
  WineBridge windows;
  const auto got = answers(windows.process(), input);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "request " << i;
}

TEST(WindowsProtocol, LinesEndWithALineFeedAloneWhateverTheInputUsed) {
  WineBridge windows;
  auto& bridge = windows.process();
  bridge.send_raw("{\"id\":1,\"action\":\"disconnect_serial\"}\r\n{\"id\":2}\n{\"id\":3,\"action\":\"status\"}\r\n");
  bridge.close_stdin();
  std::vector<std::string> lines;
  while (auto line = bridge.read_line(30s)) lines.push_back(*line);
  // Stops the test here if a line is missing, since lines[0] and lines[1] are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_EQ(lines[0], R"({"id":1,"ok":true,"result":{"disconnected":true}})");
  EXPECT_TRUE(lines[1].starts_with(R"({"id":2,"ok":false,)")) << lines[1];
  EXPECT_EQ(exit_status(bridge), 0);
}

// The release, runtime and BLE texts vary by machine or build, so they are taken from the reply
// and put back into the expected line. Everything else, key order and spacing included, is
// compared byte for byte.
TEST(WindowsProtocol, StatusDescribesWindows) {
  WineBridge windows;
  const auto line = windows.process().request(R"({"id":1,"action":"status","extra":[1,2]})", 30s);
  ASSERT_TRUE(line);
  const auto reply = nlohmann::ordered_json::parse(*line);
  const auto& result = reply["result"];
  const std::string release = result["platformRelease"];
  // Three groups of digits are required over the whole text: 10.0.19045 passes, 10.0 does not.
  EXPECT_TRUE(std::regex_match(release, std::regex(R"(\d+\.\d+\.\d+)"))) << release;
  const std::string runtime = result["runtimeVersion"];
  EXPECT_TRUE(runtime.starts_with("brisolt_native_io ")) << runtime;
  // This text is unescaped by the parser and pasted back as it is, so the comparisons hold only
  // while it contains nothing JSON must escape, such as a quote or a backslash.
  const std::string ble_error = result["ble"]["error"];
  EXPECT_EQ(*line,
            R"({"id":1,"ok":true,"result":{"platform":"windows","platformRelease":")" + release +
                R"(","runtimeVersion":")" + runtime + R"(","ble":{"available":false,"error":")" + ble_error +
                R"("},"serial":{"available":true,"error":null},)"
                R"("socketcan":{"available":false,"mode":"passive_read_only"},)"
                R"("isotp":{"available":false,"mode":"exact-address-read-only","canFdLinkLayerConfiguration":true,)"
                R"("canFdDataLengths":[8,12,16,20,24,32,48,64]},"j1939":{"available":false,)"
                R"("mode":"allowlisted-request-only","allowedPgns":[60928,65226,65227]}}})");
  // The BLE text is a plain error, not a device, permission or time-out failure.
  const auto scan = windows.process().request(R"({"id":2,"action":"scan_ble"})", 30s);
  EXPECT_EQ(scan, R"({"id":2,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":")" + ble_error + "\"}}");
}

// All four requests go to one process, so each refusal must also leave the bridge able to answer
// the next. A missing reply is an empty optional, which compares unequal and fails without being
// dereferenced.
TEST(WindowsProtocol, CanActionsAnswerAsOnASystemWithoutCan) {
  WineBridge windows;
  auto& bridge = windows.process();
  EXPECT_EQ(
      bridge.request(R"({"id":1,"action":"list_can"})", 30s),
      R"({"id":1,"ok":true,"result":{"interfaces":[],"available":false,"reason":"SocketCAN is available only on Linux."}})");
  EXPECT_EQ(
      bridge.request(R"({"id":2,"action":"connect_can","interface":"can0"})", 30s),
      R"({"id":2,"ok":false,"error":{"code":"SOCKETCAN_UNAVAILABLE","message":"SocketCAN passive observation is available only on Linux."}})");
  EXPECT_EQ(
      bridge.request(R"({"id":3,"action":"connect_isotp","interface":"can0"})", 30s),
      R"({"id":3,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"Linux kernel ISO-TP sockets are unavailable."}})");
  EXPECT_EQ(
      bridge.request(R"({"id":4,"action":"connect_j1939","interface":"can0","sourceAddress":249})", 30s),
      R"({"id":4,"ok":false,"error":{"code":"J1939_UNAVAILABLE","message":"Linux kernel J1939 datagram sockets are unavailable."}})");
}

TEST(WindowsProtocol, EmptyInputWritesNothingAndExitsZero) {
  WineBridge windows;
  windows.process().close_stdin();
  EXPECT_EQ(windows.process().read_line(30s), std::nullopt);
  EXPECT_EQ(exit_status(windows.process()), 0);
}

TEST(WindowsProtocol, OutputClosedByTheHostEndsWithStatusOne) {
  WineBridge windows;
  auto& bridge = windows.process();
  // A first answer proves the bridge is up before its output is closed.
  ASSERT_TRUE(bridge.request(R"({"id":1,"action":"status"})", 30s));
  bridge.close_stdout();
  // Windows cannot watch the output while it waits for input: the bridge
  // finds the output closed at its next line.
  bridge.send(R"({"id":2,"action":"status"})");
  // Input is still open here, so the bridge ends because of the failed output and not through end
  // of input, which would give 0.
  EXPECT_EQ(exit_status(bridge), 1);
}

TEST(WindowsProtocol, AHostThatReadsLateGetsEveryLineWholeAndInOrder) {
  WineBridge windows;
  auto& bridge = windows.process();
  constexpr int COUNT = 3000;  // about 1.3 MB of answers: far more than a pipe holds
  // Sending may block while the bridge is stuck on its full output. On a thread of its own it
  // cannot keep this one from reaching the reads that free it.
  std::thread writer([&] {
    std::string burst;
    for (int i = 0; i < COUNT; ++i) burst += R"({"action":"status","id":)" + std::to_string(i) + "}\n";
    bridge.send_raw(burst);
  });
  std::this_thread::sleep_for(2s);  // the host is busy: the bridge's output fills up and waits
  // Both the count of good answers and the next expected id. If answer 41 were lost, id 42 would
  // arrive while this is 41, and the loop would stop there.
  int in_order = 0;
  for (; in_order < COUNT; ++in_order) {
    const auto line = bridge.read_line(30s);
    // Leaves the loop instead of asserting: a fatal assertion would return with the writer still
    // joinable, and destroying such a thread terminates the whole test program.
    if (!line) break;
    const auto reply = nlohmann::json::parse(*line);
    if (reply["id"] != in_order || reply["result"]["platform"] != "windows") break;
  }
  // Must come before the input is closed, because the writer is still using it, and before the
  // locals it captured by reference go away.
  writer.join();
  EXPECT_EQ(in_order, COUNT) << "answers whole and in order";
  bridge.close_stdin();
  // No surplus line may follow the last expected answer.
  EXPECT_EQ(bridge.read_line(30s), std::nullopt);
  EXPECT_EQ(exit_status(bridge), 0);
}

// Unlike the closed-output case, the output pipe stays open and is merely unread, so writes do not
// fail by themselves; end of input is the only sign that the host has gone.
TEST(WindowsProtocol, AHostThatClosedItsEndAndReadsNothingDoesNotHoldTheBridge) {
  WineBridge windows;
  auto& bridge = windows.process();
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += R"({"action":"status","id":)" + std::to_string(i) + "}\n";
  bridge.send_raw(burst);
  bridge.close_stdin();
  // Nothing is read: the answers outgrow the pipe and the bridge's queue.
  const auto began = std::chrono::steady_clock::now();
  // Waits directly, without the helper, to allow 60 s and to time the ending.
  const auto status = bridge.wait(60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(status.has_value()) << "the bridge waited for ever on a host that is gone";
  ASSERT_TRUE(WIFEXITED(*status));
  // Answers were left undelivered, so the status is 1, although the same end of input gives 0 when
  // the output is read.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // The time is printed for information; only the 60 s limit above can fail the test.
  std::printf("[ figures  ] a host that closed the input and reads nothing: the bridge ended after %.2f s\n", took);
}

}  // namespace
}  // namespace brisolt::testing
