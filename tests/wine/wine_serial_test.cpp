// The Windows bridge's serial channel under Wine, driven from Linux: Wine
// maps COM ports to pseudo-terminals (HKLM\Software\Wine\Ports), the .exe
// opens them as communications devices, and the test holds each master as
// the adapter's far end.
//
// One Wine prefix of its own is made for each run of this program, under
// the Windows build folder, with COM5 to COM8 mapped to pseudo-terminals the
// program keeps for the whole run. Its wine server runs with its output in
// a log file: the server is sent SIGHUP when a mapped line hangs up, and
// answers by dumping its objects, which must not fill a pipe nobody reads.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "host_link/protocol/base64.hpp"
#include "pty_peer.hpp"
#include "wine_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using brisolt::testing::BridgeProcess;
using brisolt::testing::pattern;
using brisolt::testing::Pty;
using brisolt::testing::Streamer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path serial_prefix() { return brisolt::testing::windows_build_dir() / "wine-serial-tests"; }
constexpr std::string_view EVENT_PREFIX = R"({"event":"data","channel":"serial","data":")";

// The pseudo-terminals behind the mapped ports, one per kind of use: COM6
// is hung up and COM7 left stalled by the tests that use them.
std::map<std::string, std::unique_ptr<Pty>>& ports() {
  // Filled by SetUp and emptied by TearDown. The map owns each Pty through a pointer, so a
  // reference handed out by port() stays good for the whole of a test.
  static std::map<std::string, std::unique_ptr<Pty>> mapped;
  return mapped;
}
// at() throws for a name SetUp did not map, where operator[] would add an empty pointer and this
// would dereference it.
Pty& port(const std::string& name) { return *ports().at(name); }

// Only wraps the text, so the text itself must hold no single quote.
std::string shell_quote(const std::string& text) { return "'" + text + "'"; }

int run(const std::string& command) {
  const std::string prefix = shell_quote(serial_prefix().string());
  const std::string line = "WINEPREFIX=" + prefix + " BRISOLT_WINEPREFIX=" + prefix + " " + command;
  return std::system(line.c_str());
}

class WineSerialEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NO_THROW(brisolt::testing::windows_build_dir());
    started_ = true;
    const fs::path prefix = serial_prefix();
    run("wineserver -k >/dev/null 2>&1");
    std::error_code ec;
    fs::remove_all(prefix, ec);
    fs::remove(prefix.string() + ".lock", ec);
    ASSERT_EQ(run(shell_quote(BRISOLT_WINE_RUN) + " --prefix >/dev/null"), 0) << "the Wine prefix could not be made";
    std::ofstream reg(prefix / "ports.reg");
    reg << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n";
    for (const char* name : {"COM5", "COM6", "COM7", "COM8"}) {
      ports()[name] = std::make_unique<Pty>();
      reg << '"' << name << "\"=\"" << ports()[name]->path << "\"\r\n";
    }
    reg.close();
    ASSERT_EQ(run(shell_quote(BRISOLT_WINE_RUN) + " reg import " + shell_quote((prefix / "ports.reg").string()) +
                  " >/dev/null 2>&1"),
              0);
    // The mapping is read when the server's device manager starts.
    run(shell_quote(BRISOLT_WINE_RUN) + " --stop");
    run("wineserver -w");
    // It stays for a minute after the last Windows process, so that a run
    // cut short leaves no server behind.
    ASSERT_EQ(run("wineserver -p60 >" + shell_quote((prefix / "wineserver.log").string()) + " 2>&1"), 0);
  }
  void TearDown() override {
    if (started_) run("wineserver -k >/dev/null 2>&1");
    ports().clear();
  }

 private:
  bool started_ = false;
};

// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new WineSerialEnvironment);

std::unique_ptr<BridgeProcess> start_windows_bridge() {
  return std::make_unique<BridgeProcess>(
      BRISOLT_WINE_RUN, std::vector<std::string>{"BRISOLT_WINEPREFIX=" + serial_prefix().string()},
      BridgeProcess::Input::pipe, std::vector<std::string>{brisolt::testing::windows_bridge()});
}

// Bytes the adapter side has not read yet, dropped.
void drain_master(const Pty& pty) {
  uint8_t scratch[4096];
  for (;;) {
    // A zero time-out makes poll answer at once, so read is called only when it will not block on
    // an empty line.
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || ::read(pty.master, scratch, sizeof scratch) <= 0) return;
  }
}

// Checks the prefix, cuts it and the closing two characters off, and decodes the rest. A line
// ending in "data":"YWI="} has 43 + 4 + 2 characters, so the 4 in the middle are decoded to "ab".
// It uses EXPECT because ASSERT cannot return from a function with a result.
std::vector<uint8_t> event_bytes(const std::string& line) {
  EXPECT_EQ(line.substr(0, EVENT_PREFIX.size()), EVENT_PREFIX) << line;
  // Without this the unsigned subtraction below would wrap round for a short line.
  if (line.size() < EVENT_PREFIX.size() + 2) return {};
  return brisolt::host_link::decode_base64_strict(
      std::string_view(line).substr(EVENT_PREFIX.size(), line.size() - EVENT_PREFIX.size() - 2));
}

// How the bridge splits the stream into events carries no meaning; only the joined bytes, in the
// order of the lines, are compared.
void append_events(std::vector<uint8_t>& into, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const auto bytes = event_bytes(line);
    into.insert(into.end(), bytes.begin(), bytes.end());
  }
}

std::string connect_line(const std::string& port, int rate) {
  return nlohmann::ordered_json{{"id", 1}, {"action", "connect_serial"}, {"port", port}, {"baudrate", rate}}.dump();
}

std::string connected(const std::string& port, int rate) {
  return nlohmann::ordered_json{
      {"id", 1}, {"ok", true}, {"result", {{"connected", true}, {"port", port}, {"baudrate", rate}}}}
      .dump();
}

// Base64 has no character that JSON must escape, so the text can be pasted in directly.
std::string write_line(std::span<const uint8_t> bytes) {
  return R"({"id":3,"action":"write_serial","data":")" + brisolt::host_link::encode_base64(bytes) + "\"}";
}

struct Failure {
  std::string code;
  std::string message;
};

// Turns every outcome into a code that can be compared: "no answer" when no line came, "ok" with
// the whole reply for a success, otherwise the bridge's own code and message. A failed reply must
// carry both as strings.
Failure failure_of(const std::optional<std::string>& line) {
  if (!line) return {"no answer", ""};
  const auto reply = nlohmann::json::parse(*line);
  if (reply.value("ok", true)) return {"ok", *line};
  return {reply["error"]["code"], reply["error"]["message"]};
}

constexpr const char* DISCONNECT = R"({"id":9,"action":"disconnect_serial"})";
constexpr const char* DISCONNECTED = R"({"id":9,"ok":true,"result":{"disconnected":true}})";

// -1 stands for a process that did not end within 20 seconds or was ended by a signal; no real
// exit status, 0 to 255, can equal it.
int exit_status(BridgeProcess& bridge) {
  const auto status = bridge.wait(20s);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Settings of the line unlike any the bridge sets, for its close to give
// back. Wine puts the line in raw mode when it opens the device (8 bits, no
// parity), so what close gives back shows in the speed, the stop bits and
// the hardware handshake.
void set_settings_to_give_back(const Pty& pty) {
  // Read and written through the slave, the side the bridge opens. Starting from the present
  // settings changes only the speed and the two flags.
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  ::cfsetispeed(&before, B2400);
  ::cfsetospeed(&before, B2400);
  before.c_cflag |= CSTOPB | CRTSCTS;
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
}

// To be called once the port is closed or the bridge has ended, as until then the line still
// carries the bridge's settings.
void expect_settings_given_back(const Pty& pty) {
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B2400)) << "the port's settings were not given back";
  EXPECT_EQ(after.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
}

// ---- listing and opening

TEST(WineSerial, ListShowsTheMappedPortsFromSerialcomm) {
  auto bridge = start_windows_bridge();
  const auto line = bridge->request(R"({"id":5,"action":"list_serial"})", 60s);
  ASSERT_TRUE(line);
  const auto reply = nlohmann::json::parse(*line);
  std::vector<std::string> names;
  for (const auto& record : reply["result"]["ports"]) {
    names.push_back(record["name"]);
    EXPECT_EQ(record["device"], record["name"]);
    EXPECT_EQ(record["description"], record["name"]) << "Wine has no friendly names";
    EXPECT_TRUE(record["vid"].is_null());
  }
  // A count of exactly one catches a port that is missing as well as one listed twice; further
  // ports in the list do no harm.
  for (const char* mapped : {"COM5", "COM6", "COM7", "COM8"})
    EXPECT_EQ(std::count(names.begin(), names.end(), mapped), 1) << mapped << " in " << *line;
}

TEST(WineSerial, EveryAllowlistedRateReachesTheLineAndCloseGivesTheSettingsBack) {
  Pty& pty = port("COM5");
  ASSERT_NO_FATAL_FAILURE(set_settings_to_give_back(pty));

  auto bridge = start_windows_bridge();
  const std::pair<int, speed_t> rates[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                                           {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& [rate, constant] : rates) {
    ASSERT_EQ(bridge->request(connect_line("COM5", rate), 60s), connected("COM5", rate));
    termios line{};
    ASSERT_EQ(::tcgetattr(pty.slave, &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), constant) << rate;
    EXPECT_EQ(::cfgetispeed(&line), constant) << rate;
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << rate;
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << rate;
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u) << rate;
  }
  // The device namespace form names the same port.
  ASSERT_EQ(bridge->request(connect_line(R"(\\.\COM5)", 19200)), connected(R"(\\.\COM5)", 19200));
  ASSERT_EQ(bridge->request(DISCONNECT), DISCONNECTED);
  expect_settings_given_back(pty);
}

TEST(WineSerial, WhatIsNotAPortIsRefusedWithoutBeingOpened) {
  const fs::path file = serial_prefix() / "not-a-port.txt";
  std::ofstream(file) << "kept";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB), 0);
  std::string windows_path = "Z:" + file.string();
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');

  auto bridge = start_windows_bridge();
  struct Case {
    std::string port;
    Failure expected;
  };
  const Case cases[] = {
      {windows_path, {"NATIVE_IO_ERROR", "Serial port " + windows_path + " is not a communications device."}},
      {"NUL", {"NATIVE_IO_ERROR", "Serial port NUL is not a communications device."}},
      {R"(\\.\pipe\brisolt)", {"NATIVE_IO_ERROR", R"(Serial port \\.\pipe\brisolt is not a communications device.)"}},
      {"COM99", {"DEVICE_NOT_FOUND", "Serial port not found: COM99 (no such serial port)."}},
  };
  for (const auto& c : cases) {
    const Failure got = failure_of(bridge->request(connect_line(c.port, 9600), 60s));
    EXPECT_EQ(got.code, c.expected.code) << c.port;
    EXPECT_EQ(got.message, c.expected.message);
  }
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the file was opened or touched";
  ::close(watch);
}

// ---- streaming

TEST(WineSerial, SixtyFourKiBPassBothWaysWithRequestsInBetween) {
  Pty& pty = port("COM5");
  drain_master(pty);
  auto bridge = start_windows_bridge();
  ASSERT_EQ(bridge->request(connect_line("COM5", 921600), 60s), connected("COM5", 921600));

  const auto inbound = pattern(64 * 1024);
  // Cutting 5 bytes off the front leaves exactly 64 KiB, sixteen blocks of 4096, shifted against
  // the inbound pattern. Bytes echoed or sent the wrong way would thus not match.
  std::vector<uint8_t> outbound = pattern(64 * 1024 + 5);
  outbound.erase(outbound.begin(), outbound.begin() + 5);
  std::vector<uint8_t> at_adapter;
  // Both directions need a thread of their own while this one sends requests. at_adapter belongs
  // to the reader until it is joined, and may be looked at only after that.
  std::thread adapter_reader([&] { at_adapter = pty.read_exactly(outbound.size()); });
  std::thread adapter_writer([&] {
    for (size_t offset = 0; offset < inbound.size(); offset += 1024) {
      pty.write_all(std::vector<uint8_t>(inbound.begin() + offset, inbound.begin() + offset + 1024));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<uint8_t> received;
  for (size_t offset = 0; offset < outbound.size(); offset += 4096) {
    EXPECT_EQ(bridge->request(write_line(std::span<const uint8_t>(outbound.data() + offset, 4096))),
              R"({"id":3,"ok":true,"result":{"written":4096}})");
  }
  adapter_writer.join();
  // Events that came in during the requests were set aside and are the older ones, so they must be
  // added before more lines are read.
  append_events(received, bridge->take_events());
  while (received.size() < inbound.size()) {
    const auto line = bridge->read_line(10s);
    // Ten seconds without a line end the loop, so lost bytes show as a wrong size below and not as
    // a hang.
    if (!line) break;
    append_events(received, {*line});
  }
  adapter_reader.join();
  EXPECT_EQ(received.size(), inbound.size());
  EXPECT_TRUE(received == inbound) << "bytes lost or reordered on the way in";
  EXPECT_EQ(at_adapter.size(), outbound.size());
  EXPECT_TRUE(at_adapter == outbound) << "bytes lost or reordered on the way out";
}

TEST(WineSerial, NoEventFollowsTheDisconnectResponse) {
  Pty& pty = port("COM8");
  auto bridge = start_windows_bridge();
  ASSERT_EQ(bridge->request(connect_line("COM8", 921600), 60s), connected("COM8", 921600));
  {
    // Lives until the end of this block, so the far end is still sending while both disconnects
    // are answered.
    Streamer streamer(pty.master);
    ASSERT_TRUE(bridge->read_line(10s)) << "the stream started";
    EXPECT_EQ(bridge->request(DISCONNECT), DISCONNECTED);
    // Output is ordered: a late event would come before this response.
    bridge->send(DISCONNECT);
    EXPECT_EQ(bridge->read_line(10s), DISCONNECTED);
  }
  bridge->close_stdin();
  EXPECT_EQ(exit_status(*bridge), 0);
}

// Wine turns SIGINT into the console's Ctrl-C event for the program.
TEST(WineSerial, CtrlCReleasesAStreamingPortAndEndsAsCtrlCEndsAProgram) {
  Pty& pty = port("COM8");
  ASSERT_NO_FATAL_FAILURE(set_settings_to_give_back(pty));

  auto bridge = start_windows_bridge();
  ASSERT_EQ(bridge->request(connect_line("COM8", 115200), 60s), connected("COM8", 115200));
  Streamer streamer(pty.master);
  ASSERT_TRUE(bridge->read_line(10s)) << "the stream started";
  const auto start = Clock::now();
  bridge->signal(SIGINT);
  const std::string rest = bridge->read_rest(20s);
  // STATUS_CONTROL_C_EXIT, of which a Unix exit status keeps the low byte.
  EXPECT_EQ(exit_status(*bridge), 0xC000013A & 0xFF);
  std::printf(
      "[ figures  ] Ctrl-C (SIGINT under Wine) with a streaming port: ended after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  if (!rest.empty()) {
    EXPECT_EQ(rest.back(), '\n') << "a broken line at the end of the output";
  }
  expect_settings_given_back(pty);
  drain_master(pty);
}

TEST(WineSerial, HangUpEndsTheStreamSilentlyAndTheNextWriteFails) {
  Pty& pty = port("COM6");
  auto bridge = start_windows_bridge();
  ASSERT_EQ(bridge->request(connect_line("COM6", 115200), 60s), connected("COM6", 115200));
  pty.write_all({'a', 'b'});
  std::vector<uint8_t> got;
  // The two bytes may come in one event or in two.
  while (got.size() < 2) {
    const auto line = bridge->read_line(10s);
    ASSERT_TRUE(line);
    append_events(got, {*line});
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b'}));

  // The Pty stays in the map without its master, so COM6 cannot serve another test after this one.
  pty.close_master();
  std::this_thread::sleep_for(200ms);
  const Failure failed = failure_of(bridge->request(R"({"id":2,"action":"write_serial","data":"QQ=="})"));
  EXPECT_EQ(failed.code, "NATIVE_IO_ERROR");
  // rfind with position 0 looks only at the start, so 0 means that the message begins with this
  // text.
  EXPECT_EQ(failed.message.rfind("Serial write failed: ", 0), 0u) << failed.message;
  std::printf("hang-up write failure under Wine: %s\n", failed.message.c_str());
  EXPECT_EQ(bridge->request(DISCONNECT), DISCONNECTED);
  EXPECT_TRUE(bridge->take_events().empty()) << "a hang-up writes no event";
  bridge->close_stdin();
  EXPECT_EQ(exit_status(*bridge), 0);
}

// A pseudo-terminal whose master is never read takes some kilobytes, then
// holds the writer: the write waits its time-out, is cancelled and reported.
TEST(WineSerial, AStalledLineEndsTheWriteWithATimeout) {
  auto bridge = start_windows_bridge();
  ASSERT_EQ(bridge->request(connect_line("COM7", 921600), 60s), connected("COM7", 921600));
  const auto block = pattern(4096);
  Failure failed{"ok", ""};
  double seconds = 0;
  // At most 64 blocks, 256 KiB, are offered, and the first answer other than "ok" ends the loop.
  // If the line took them all, the code would still be "ok" and the check below would fail.
  for (int i = 0; i < 64 && failed.code == "ok"; ++i) {
    const auto start = Clock::now();
    failed = failure_of(bridge->request(write_line(block), 30s));
    // Overwritten in each round, so what remains is the time of the write that stalled.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  EXPECT_EQ(failed.code, "NATIVE_IO_TIMEOUT");
  EXPECT_EQ(failed.message.rfind("Serial write timeout: ", 0), 0u) << failed.message;
  EXPECT_NE(failed.message.find("the adapter stalled for more than 2000 ms."), std::string::npos) << failed.message;
  std::printf("stalled write answered after %.2f s: %s\n", seconds, failed.message.c_str());
  const auto start = Clock::now();
  EXPECT_EQ(bridge->request(DISCONNECT), DISCONNECTED);
  std::printf("disconnect with output stalled: %.3f s\n", std::chrono::duration<double>(Clock::now() - start).count());
}

// ---- benchmark

struct Latencies {
  double p50_ms;
  double p99_ms;
};

// Byte-to-event latency: one byte written at the master, timed until its
// event line is read from the bridge.
Latencies measure(BridgeProcess& bridge, const Pty& pty, int samples) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    pty.write_all({static_cast<uint8_t>(i)});
    const auto line = bridge.read_line(10s);
    // A missing event ends the measurement, and the figures then rest on the samples taken so far.
    if (!line) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The pause lies outside the timed span and keeps one sample from running into the next.
    std::this_thread::sleep_for(2ms);
  }
  if (ms.empty()) return {0, 0};
  std::sort(ms.begin(), ms.end());
  // With 300 samples these are the sorted entries 150 and 297, the latter being the third slowest.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

TEST(WineSerialBenchmark, ByteToEventLatencyBesideLinux) {
  constexpr int SAMPLES = 300;
  Pty& wine_pty = port("COM5");
  // COM5 is shared with earlier tests, so bytes they left unread at the master are dropped first.
  drain_master(wine_pty);
  auto windows = start_windows_bridge();
  ASSERT_EQ(windows->request(connect_line("COM5", 921600), 60s), connected("COM5", 921600));
  Pty linux_pty;
  BridgeProcess linux_bridge(BRISOLT_LINUX_BRIDGE);
  ASSERT_EQ(linux_bridge.request(connect_line(linux_pty.path, 921600)), connected(linux_pty.path, 921600));

  measure(*windows, wine_pty, 20);  // warm-up
  measure(linux_bridge, linux_pty, 20);
  const Latencies wine = measure(*windows, wine_pty, SAMPLES);
  const Latencies native = measure(linux_bridge, linux_pty, SAMPLES);
  std::printf("serial byte-to-event latency, %d samples each, pseudo-terminal at 921600:\n", SAMPLES);
  std::printf("  Windows bridge under Wine: p50 %.3f ms  p99 %.3f ms\n", wine.p50_ms, wine.p99_ms);
  std::printf("  Linux bridge:              p50 %.3f ms  p99 %.3f ms\n", native.p50_ms, native.p99_ms);
  // measure() gives zeros when no event came, and the ratio would then divide by zero.
  if (native.p50_ms > 0 && native.p99_ms > 0)
    std::printf("  ratio Wine/Linux: p50 %.2f  p99 %.2f\n", wine.p50_ms / native.p50_ms, wine.p99_ms / native.p99_ms);
  RecordProperty("wine_p50_ms", std::to_string(wine.p50_ms));
  RecordProperty("linux_p50_ms", std::to_string(native.p50_ms));
  // The figures are only reported, with no limit set on them, so a slow machine does not fail the
  // test.
  EXPECT_GT(wine.p50_ms, 0.0) << "no event came back";
}

}  // namespace
