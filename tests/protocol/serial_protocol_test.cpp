// The serial channel driven through the built bridge, on pseudo-terminal
// pairs: the bridge opens the slave by its path, the test holds the master as
// the adapter's far end.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "emulation.hpp"
#include "host_link/protocol/base64.hpp"
#include "protocol_support.hpp"
#include "pty_peer.hpp"

namespace {

using brisolt::testing::BridgeProcess;
using brisolt::testing::canonical_mode;
using brisolt::testing::exit_status;
using brisolt::testing::pattern;
using brisolt::testing::Pty;
using brisolt::testing::Streamer;
using namespace std::chrono_literals;

// Tests that need a bridge start their own process from this path, so no open port or setting
// carries over from one test to the next.
const std::string BRIDGE = brisolt::testing::bridge_under_test();
// Compared as raw text, so member order and the absence of spaces are part of what is checked. It
// ends just inside the opening quote of the payload, which therefore starts at
// EVENT_PREFIX.size().
constexpr std::string_view EVENT_PREFIX = R"({"event":"data","channel":"serial","data":")";

// The bytes of one serial data event line; fails the test on anything else.
std::vector<uint8_t> event_bytes(const std::string& line) {
  EXPECT_EQ(line.substr(0, EVENT_PREFIX.size()), EVENT_PREFIX) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "\"}") << line;
  // The checks above do not stop the function, so this guard keeps the length below from wrapping
  // round. With the 43-character prefix, an event for "ok" is 49 characters long and 49 - 43 - 2
  // leaves the four of "b2s=".
  if (line.size() < EVENT_PREFIX.size() + 2) return {};
  const auto bytes = brisolt::host_link::decode_base64_strict(
      std::string_view(line).substr(EVENT_PREFIX.size(), line.size() - EVENT_PREFIX.size() - 2));
  EXPECT_LE(bytes.size(), 4096u);
  return bytes;
}

// Reads event lines until they carry `size` bytes.
std::vector<uint8_t> read_event_bytes(BridgeProcess& bridge, size_t size) {
  std::vector<uint8_t> all;
  // How the bridge splits bytes into events is left open; only their joined content counts. Each
  // line has its own 10 s limit. When none comes, the result is returned short, and bytes beyond
  // `size` are not trimmed, so a caller comparing the whole vector sees either case as a mismatch.
  while (all.size() < size) {
    const auto line = bridge.read_line(10s);
    if (!line) break;
    const auto bytes = event_bytes(*line);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

// Both arguments are pasted in unescaped: `port` must not need JSON escaping, and `extra` must
// bring its own leading comma, as in `,"baudrate":9600`.
std::string connect_line(const std::string& port, const std::string& extra = "") {
  return R"({"id":1,"action":"connect_serial","port":")" + port + "\"" + extra + "}";
}

// The default rate is the one the bridge is expected to report when the request names none.
std::string connected(const std::string& port, int rate = 38400) {
  return R"({"id":1,"ok":true,"result":{"connected":true,"port":")" + port + R"(","baudrate":)" + std::to_string(rate) +
         "}}";
}

std::string failure(int id, const std::string& message, const std::string& code = "NATIVE_IO_ERROR") {
  return brisolt::testing::failure_line(std::to_string(id), code, message);
}

constexpr const char* DISCONNECTED = R"({"id":9,"ok":true,"result":{"disconnected":true}})";
// The answer above is expected whether or not a port is still open, so a test may send this twice.
constexpr const char* DISCONNECT = R"({"id":9,"action":"disconnect_serial"})";
constexpr const char* NO_ADAPTER = "No serial adapter is connected.";

// ---- rates

struct RateCase {
  std::string name;
  std::string field;  // the "baudrate" member as it appears in the request, or nothing
  bool opens;
};

class SerialRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(SerialRateTest, OpensOnlyAtAllowlistedRates) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  const auto reply = bridge.request(connect_line(pty.path, GetParam().field));
  if (GetParam().opens) {
    // The expected reply holds the default 38400, so a case that opens must amount to that rate; a
    // case with another rate would need its own expected reply.
    EXPECT_EQ(reply, connected(pty.path));
    // A good reply alone does not show that the port is being read, so two bytes are sent through
    // it as well.
    pty.write_all({'o', 'k'});
    EXPECT_EQ(read_event_bytes(bridge, 2), (std::vector<uint8_t>{'o', 'k'}));
  } else {
    EXPECT_EQ(reply, failure(1, "Serial baud rate is outside the approved set."));
  }
}

// The number, its decimal text and no field at all must lead to the same rate. 300 is a speed
// termios knows, so its refusal comes from the bridge's own list and not from the system.
INSTANTIATE_TEST_SUITE_P(Connect, SerialRateTest,
                         ::testing::Values(RateCase{"Number", R"(,"baudrate":38400)", true},
                                           RateCase{"DecimalText", R"(,"baudrate":"38400")", true},
                                           RateCase{"Absent", "", true},
                                           RateCase{"OffTheList", R"(,"baudrate":300)", false}),
                         [](const auto& info) { return info.param.name; });

// ---- field bounds

TEST(SerialChannel, OverlongPortIsRefusedAfterClosingTheOpenPort) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));
  // The port is refused for its length, yet the connection already open is given up too: a failed
  // connect does not fall back to the earlier port.
  EXPECT_EQ(bridge.request(connect_line(std::string(513, 'p'))), failure(1, "A bounded serial port is required."));
  // "QQ==" is valid base64 for one byte, so the missing adapter is the only reason left to refuse
  // this write.
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_serial","data":"QQ=="})"), failure(2, NO_ADAPTER));
}

TEST(SerialChannel, WriteDataIsStrictBase64OfOneTo4096Bytes) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  // The data is bad as well, but the missing adapter is what gets reported: that check comes
  // before the decoding.
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_serial","data":"not base64"})"), failure(2, NO_ADAPTER));
  ASSERT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));

  // One byte over the limit. Its 5464 characters are well-formed base64, so only the size check
  // can refuse it.
  const std::string over = brisolt::host_link::encode_base64(pattern(4097));
  // The length is checked before the alphabet. With the JSON escapes resolved, the second case has
  // 4 + 2 + 4 = 10 characters and fails on length, while the fourth has 3 + 1 + 4 = 8 and gets as
  // far as the line break inside it. The raw strings keep those breaks escaped, so a request stays
  // on one line.
  const struct {
    std::string data;
    std::string reply;
  } cases[] = {
      {"QQ", failure(2, "Base64 data length is not a multiple of four.")},
      {R"(QUJD\r\nRA==)", failure(2, "Base64 data length is not a multiple of four.")},
      {"QU JD", failure(2, "Base64 data length is not a multiple of four.")},
      {R"(QUJ\nRA==)", failure(2, "Base64 data holds a character outside the standard alphabet.")},
      {"", failure(2, "Serial write is empty or exceeds 4096 bytes.")},
      {over, failure(2, "Serial write is empty or exceeds 4096 bytes.")},
      {"QUJD", R"({"id":2,"ok":true,"result":{"written":3}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_serial","data":")" + c.data + "\"}"), c.reply) << c.data;
  // Bytes let through by a refused write would arrive ahead of these three and spoil the
  // comparison.
  EXPECT_EQ(pty.read_exactly(3), (std::vector<uint8_t>{'A', 'B', 'C'})) << "only the valid write reached the line";
}

// A number in the port field is its decimal text, an integer with every
// digit the host wrote, whatever its size.
struct NumericPortCase {
  std::string number;  // as written in the request
  std::string path;    // the port looked for
};

class NumericPortTest : public ::testing::TestWithParam<NumericPortCase> {};

TEST_P(NumericPortTest, IsLookedForByItsDecimalText) {
  BridgeProcess bridge(BRIDGE);
  // The error text quotes the path that was tried, which is how the test sees what the number was
  // turned into.
  EXPECT_EQ(
      bridge.request(R"({"id":1,"action":"connect_serial","port":)" + GetParam().number + "}"),
      failure(1, "Serial port not found: " + GetParam().path + " (No such file or directory).", "DEVICE_NOT_FOUND"));
}

// 18446744073709551615 is the largest unsigned 64-bit value. The 30-digit numbers fit no 64-bit
// integer, and a double would lose digits, so they pass only if the digits are kept as written.
INSTANTIATE_TEST_SUITE_P(
    Connect, NumericPortTest,
    ::testing::Values(NumericPortCase{"12", "12"}, NumericPortCase{"1.5", "1.5"},
                      NumericPortCase{"18446744073709551615", "18446744073709551615"},
                      NumericPortCase{"123456789012345678901234567890", "123456789012345678901234567890"},
                      NumericPortCase{"-123456789012345678901234567890", "-123456789012345678901234567890"}));

TEST(SerialChannel, PathThatIsNotATerminalIsRefused) {
  BridgeProcess bridge(BRIDGE);
  // /dev/null exists and can be opened, so the refusal has to come from the terminal check and not
  // from a failed open.
  EXPECT_EQ(bridge.request(connect_line("/dev/null")), failure(1, "Serial port /dev/null is not a terminal device."));
}

// ---- streaming

TEST(SerialChannel, SixtyFourKiBPassBothWaysCompleteAndInOrder) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(connect_line(pty.path, R"(,"baudrate":921600)")), connected(pty.path, 921600));

  const auto inbound = pattern(64 * 1024);
  // Feeding and reading run side by side. Were the events left unread until the feeder had
  // finished, the bridge's output could fill and the two ends could wait on each other.
  std::thread adapter([&] { pty.write_all(inbound); });
  const auto received = read_event_bytes(bridge, inbound.size());
  adapter.join();
  EXPECT_EQ(received.size(), inbound.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both 64 KiB vectors; the size
  // check above tells lost bytes from reordered ones.
  EXPECT_TRUE(received == inbound) << "bytes lost or reordered on the way in";

  std::vector<uint8_t> outbound = pattern(64 * 1024 + 3);
  outbound.erase(outbound.begin(), outbound.begin() + 3);  // a different phase from the inbound stream
  std::vector<uint8_t> at_adapter;
  // The adapter's end has to be read while the writes go on, since a write to a full line waits
  // for room.
  std::thread reader([&] { at_adapter = pty.read_exactly(outbound.size()); });
  // The size must be a multiple of 4096, or the last span would run past the end of the vector.
  // Here 65539 - 3 = 65536 bytes make 16 blocks, each of the largest size one write may carry.
  for (size_t offset = 0; offset < outbound.size(); offset += 4096) {
    const std::span<const uint8_t> block(outbound.data() + offset, 4096);
    ASSERT_EQ(bridge.request(R"({"id":3,"action":"write_serial","data":")" + brisolt::host_link::encode_base64(block) +
                             "\"}"),
              R"({"id":3,"ok":true,"result":{"written":4096}})");
  }
  reader.join();
  EXPECT_TRUE(at_adapter == outbound) << "bytes lost or reordered on the way out (" << at_adapter.size() << ")";
}

TEST(SerialChannel, ReplacingConnectMovesToTheNewPort) {
  Pty first, second;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(connect_line(first.path)), connected(first.path));
  ASSERT_EQ(bridge.request(connect_line(second.path)), connected(second.path));

  // The old port is fed first, so if the bridge were still reading it, "old" would be likely to
  // turn up in the first event.
  first.write_all({'o', 'l', 'd'});
  second.write_all({'n', 'e', 'w'});
  const auto line = bridge.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(event_bytes(*line), (std::vector<uint8_t>{'n', 'e', 'w'}));

  ASSERT_EQ(bridge.request(R"({"id":2,"action":"write_serial","data":"aGk="})"),
            R"({"id":2,"ok":true,"result":{"written":2}})");
  EXPECT_EQ(second.read_exactly(2), (std::vector<uint8_t>{'h', 'i'}));
}

// ---- one program at a time

std::string in_use(int id, const std::string& port) {
  return failure(
      id,
      "Serial port " + port + " is in use by another program (permission denied: a port serves one program at a time).",
      "BLUETOOTH_PERMISSION_DENIED");
}

TEST(SerialChannel, SecondBridgeIsRefusedThePortAndTheFirstStreamsOnUntouched) {
  Pty pty;
  BridgeProcess first(BRIDGE), second(BRIDGE);
  ASSERT_EQ(first.request(connect_line(pty.path)), connected(pty.path));
  // The second bridge asks for a different rate on purpose: had it applied its settings before
  // being refused, the speed read below would be B9600.
  EXPECT_EQ(second.request(connect_line(pty.path, R"(,"baudrate":9600)")), in_use(1, pty.path));
  termios now{};
  // Settings belong to the terminal and not to a descriptor, so the test's own slave descriptor
  // shows what either bridge has set.
  ASSERT_EQ(::tcgetattr(pty.slave, &now), 0);
  EXPECT_EQ(::cfgetospeed(&now), B38400) << "the refused bridge changed the first one's settings";

  // The first bridge has every byte both ways.
  const auto inbound = pattern(8192);
  std::thread adapter([&] { pty.write_all(inbound); });
  EXPECT_TRUE(read_event_bytes(first, inbound.size()) == inbound);
  adapter.join();
  EXPECT_EQ(first.request(R"({"id":2,"action":"write_serial","data":"aGVsbG8="})"),
            R"({"id":2,"ok":true,"result":{"written":5}})");
  EXPECT_EQ(pty.read_exactly(5), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // Two readers on one terminal would share out its bytes, so the refused bridge must have taken
  // none.
  EXPECT_TRUE(second.take_events().empty());

  // Once the first lets go, the second has it.
  EXPECT_EQ(first.request(DISCONNECT), DISCONNECTED);
  // The same process connects now, so the earlier refusal left it in a usable state.
  EXPECT_EQ(second.request(connect_line(pty.path)), connected(pty.path));
  pty.write_all({'o', 'k'});
  EXPECT_EQ(read_event_bytes(second, 2), (std::vector<uint8_t>{'o', 'k'}));
  EXPECT_TRUE(first.take_events().empty());
}

TEST(SerialChannel, PortLockedByAnotherProgramIsRefusedUntouchedAndOpensOnceFree) {
  Pty pty;
  // O_CLOEXEC matters here: an flock lock lasts until the last copy of its descriptor is closed,
  // so a copy inherited by the bridge would keep the port locked after the close below. O_NOCTTY
  // keeps the port from becoming the test's controlling terminal.
  const int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  BridgeProcess bridge(BRIDGE);
  EXPECT_EQ(bridge.request(connect_line(pty.path)), in_use(1, pty.path));
  // A new pseudo-terminal starts in canonical mode and an open serial port is raw, so canonical
  // mode shows that the settings were never applied.
  EXPECT_TRUE(canonical_mode(pty.slave)) << "the refused open changed the port's settings";
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_serial","data":"QQ=="})"), failure(2, NO_ADAPTER));

  ::close(holder);  // the other program is done with it
  EXPECT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));
}

TEST(SerialChannel, PortInExclusiveModeOfAnotherProgramIsRefusedUntouched) {
  // A privileged bridge gets past the open and must read the mode, which a
  // bridge under qemu-user cannot.
  if (::geteuid() == 0 && brisolt::testing::under_emulator())
    GTEST_SKIP() << "a privileged bridge cannot tell exclusive mode here (qemu-user does not answer TIOCGEXCL)";
  Pty pty;
  ASSERT_EQ(::ioctl(pty.slave, TIOCEXCL), 0);  // as a terminal program holds it
  BridgeProcess bridge(BRIDGE);
  // Refused at the open, or (for a privileged bridge, which gets past it) once open.
  EXPECT_EQ(bridge.request(connect_line(pty.path)), in_use(1, pty.path));
  EXPECT_TRUE(canonical_mode(pty.slave)) << "the refused open changed the port's settings";
  // Exclusive mode stays with the terminal while a descriptor is open on it, and the test keeps
  // its slave open, so it has to be cleared explicitly.
  ASSERT_EQ(::ioctl(pty.slave, TIOCNXCL), 0);
  EXPECT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));
}

// ---- disconnect, hang-up, shutdown

TEST(SerialChannel, NoEventFollowsTheDisconnectResponseAndDisconnectRepeats) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));
  Streamer streamer(pty.master);
  // Waiting for the first event makes sure the disconnect meets a running stream and not one yet
  // to begin.
  ASSERT_TRUE(bridge.read_line(10s)) << "the stream started";

  EXPECT_EQ(bridge.request(DISCONNECT), DISCONNECTED);
  // Output is ordered: a late event would come before this response.
  bridge.send(DISCONNECT);
  // read_line takes whatever comes next, so an event written after the first response would show
  // up here. request() would not do, since it has to get past events queued ahead of its answer,
  // as in the disconnect above.
  EXPECT_EQ(bridge.read_line(10s), DISCONNECTED);
}

TEST(SerialChannel, HangUpEndsTheStreamSilentlyAndLaterWritesReportTheSystemFailure) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));
  pty.write_all({'a', 'b'});
  // Both bytes are taken before the hang-up, so the check for no events further down is not upset
  // by ordinary data.
  EXPECT_EQ(read_event_bytes(bridge, 2), (std::vector<uint8_t>{'a', 'b'}));

  pty.close_master();
  // With the master closed, a write to the slave fails with EIO. The channel still counts as
  // connected, so the system's error is reported and not the missing adapter.
  EXPECT_EQ(bridge.request(R"({"id":2,"action":"write_serial","data":"QQ=="})"),
            failure(2, std::string("Serial write failed: ") + std::strerror(EIO) + "."));
  EXPECT_EQ(bridge.request(DISCONNECT), DISCONNECTED);
  EXPECT_TRUE(bridge.take_events().empty()) << "a hang-up writes no event";
  bridge.close_stdin();
  EXPECT_EQ(exit_status(bridge), 0);
}

TEST(SerialChannel, EndOfInputReleasesAStreamingPortAndExitsZero) {
  Pty pty;
  BridgeProcess bridge(BRIDGE);
  ASSERT_EQ(bridge.request(connect_line(pty.path)), connected(pty.path));
  Streamer streamer(pty.master);
  ASSERT_TRUE(bridge.read_line(10s)) << "the stream started";
  bridge.close_stdin();
  // Drain the remaining events so that the bridge never blocks on its output.
  while (auto line = bridge.read_line(10s)) EXPECT_EQ(line->substr(0, EVENT_PREFIX.size()), EVENT_PREFIX);
  EXPECT_EQ(exit_status(bridge), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST(SerialChannel, ListAnswersWithPortRecordsInKeyOrder) {
  BridgeProcess bridge(BRIDGE);
  const auto line = bridge.request(R"({"id":5,"action":"list_serial"})");
  ASSERT_TRUE(line);
  // ordered_json keeps members as they were written; the plain json type sorts its keys and would
  // hide a wrong order.
  const auto reply = nlohmann::ordered_json::parse(*line);
  ASSERT_EQ(reply["ok"], true) << *line;
  ASSERT_TRUE(reply["result"]["ports"].is_array());
  const std::vector<std::string> keys = {"device", "name",         "description",  "hwid",   "vid",
                                         "pid",    "serialNumber", "manufacturer", "product"};
  // A machine without serial ports gives an empty array, and the test then passes on the checks
  // above alone.
  for (const auto& port : reply["result"]["ports"]) {
    std::vector<std::string> seen;
    for (const auto& item : port.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(port["device"].get<std::string>().rfind("/dev/", 0), 0u);
    // Pseudo-terminals can be opened by path, as these tests do, but must not be offered in the
    // list.
    EXPECT_EQ(port["device"].get<std::string>().find("/pts/"), std::string::npos);
  }
}

}  // namespace
