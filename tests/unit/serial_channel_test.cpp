// The serial channel's logic against the fake serial layer: field checks,
// the port slot, the reader's events and the release order.

#include "serial/serial_channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "byte_pattern.hpp"
#include "failure_of.hpp"
#include "fake_serial_platform.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/json_text.hpp"
#include "recording_sink.hpp"

namespace brisolt::serial {
namespace {

using brisolt::testing::message_of;

using host_link::Request;
using ::testing::HasSubstr;
using testing::pattern;
using testing::RecordingSink;

// Plays the far end of the line. A stream socket may take only part of the bytes, so it loops
// until all have gone. MSG_NOSIGNAL turns a closed line into an error return; without it SIGPIPE
// would end the whole test program. The ASSERT leaves only this helper, and the calling test goes
// on.
void send_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
}

// Gathers what the channel wrote, over as many receives as it takes, and stops early when the line
// ends or fails.
std::vector<uint8_t> receive_exactly(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cut to what really came, so a short transfer shows as a difference in size and not as trailing
  // zero bytes.
  bytes.resize(got);
  return bytes;
}

class SerialChannelTest : public ::testing::Test {
 protected:
  SerialChannelTest() {
    auto platform = std::make_unique<FakeSerialPlatform>();
    // Taken before the move: afterwards the local pointer is null and the channel owns the
    // platform.
    fake_ = platform.get();
    channel_ = std::make_unique<SerialChannel>(std::nullopt, sink_, std::move(platform));
  }

  void connect(const std::string& port = "/dev/ttyUSB0") { channel_->connect_serial(Request{{"port", port}}); }

  // Declared before channel_ so that it is destroyed after it: a reader still running while the
  // channel is torn down then has a sink to write to.
  RecordingSink sink_;
  FakeSerialPlatform* fake_ = nullptr;  // owned by the channel
  std::unique_ptr<SerialChannel> channel_;
};

// ---- connect_serial: field checks and the rate allowlist

struct ConnectCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  std::string name;
  // Kept as text and parsed in the test, so that numbers such as 1e400 meet the same parser as a
  // request's text.
  std::string request;   // JSON object
  std::string expected;  // the result as compact JSON, or the failure text
};

class ConnectFieldTest : public SerialChannelTest, public ::testing::WithParamInterface<ConnectCase> {};

// A result and a failure end up in one string, so a single comparison covers both kinds of case.
// What the fake recorded then shows whether a port was opened, and with which values.
TEST_P(ConnectFieldTest, ChecksPortThenRateBeforeOpening) {
  const auto request = host_link::parse_json_text(GetParam().request);
  std::string outcome;
  try {
    outcome = channel_->connect_serial(request).dump();
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  EXPECT_EQ(outcome, GetParam().expected);
  // A result is a JSON object and starts with a brace, which the failure texts must not do.
  // Searching backwards from position 0 can match only at the start.
  const bool opened = outcome.rfind("{", 0) == 0;
  // An ASSERT because lines[0] is read below and would not exist if nothing had been opened.
  ASSERT_EQ(fake_->lines.size(), opened ? 1u : 0u) << "a refused connect must open nothing";
  if (opened) {
    // The answer itself gives the values to compare, so port 7 must have been opened as the text
    // "7", just as it is reported.
    const auto result = nlohmann::json::parse(outcome);
    EXPECT_EQ(fake_->lines[0]->path, result["port"]);
    EXPECT_EQ(fake_->lines[0]->baudrate, result["baudrate"]);
  }
}

const std::string PORT_512(512, 'p');
// Repeats a whole string, which the std::string fill constructor cannot do for a letter of two
// bytes.
std::string repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// A number loses its fraction, so 115200.9 becomes 115200 and is on the list, while the text
// "38400.5" is refused as no integer. The value true counts as 1 and fails only because 1 is not
// listed. Numbers past 64 bits get the list's refusal too, but an infinite one has a text of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConnectFieldTest,
    ::testing::Values(
        ConnectCase{"RateAsNumber", R"({"port":"/dev/ttyUSB0","baudrate":38400})",
                    R"({"connected":true,"port":"/dev/ttyUSB0","baudrate":38400})"},
        ConnectCase{"RateAsDecimalText", R"({"port":"/dev/ttyUSB0","baudrate":"38400"})",
                    R"({"connected":true,"port":"/dev/ttyUSB0","baudrate":38400})"},
        ConnectCase{"RateAbsentIsDefault", R"({"port":"/dev/ttyUSB0"})",
                    R"({"connected":true,"port":"/dev/ttyUSB0","baudrate":38400})"},
        ConnectCase{"LowestRate", R"({"port":"/dev/ttyUSB0","baudrate":9600})",
                    R"({"connected":true,"port":"/dev/ttyUSB0","baudrate":9600})"},
        ConnectCase{"HighestRate", R"({"port":"/dev/ttyUSB0","baudrate":921600})",
                    R"({"connected":true,"port":"/dev/ttyUSB0","baudrate":921600})"},
        ConnectCase{"FractionDropped", R"({"port":"/dev/ttyUSB0","baudrate":115200.9})",
                    R"({"connected":true,"port":"/dev/ttyUSB0","baudrate":115200})"},
        ConnectCase{"RateOffTheList", R"({"port":"/dev/ttyUSB0","baudrate":300})", std::string(BAUD_REFUSED)},
        ConnectCase{"RateBetweenListed", R"({"port":"/dev/ttyUSB0","baudrate":38401})", std::string(BAUD_REFUSED)},
        ConnectCase{"RateTrueIsOne", R"({"port":"/dev/ttyUSB0","baudrate":true})", std::string(BAUD_REFUSED)},
        ConnectCase{"RatePast64Bits", R"({"port":"/dev/ttyUSB0","baudrate":1e30})", std::string(BAUD_REFUSED)},
        ConnectCase{"RateTextPast64Bits", R"({"port":"/dev/ttyUSB0","baudrate":"-99999999999999999999"})",
                    std::string(BAUD_REFUSED)},
        ConnectCase{"RateInfinite", R"({"port":"/dev/ttyUSB0","baudrate":1e400})",
                    R"(Request field "baudrate" must be a finite number.)"},
        ConnectCase{"RateTextWithFraction", R"({"port":"/dev/ttyUSB0","baudrate":"38400.5"})",
                    R"(Request field "baudrate" must be an integer.)"},
        ConnectCase{"RateNull", R"({"port":"/dev/ttyUSB0","baudrate":null})",
                    R"(Request field "baudrate" must be an integer.)"},
        ConnectCase{"PortAbsent", R"({"baudrate":38400})", std::string(PORT_REQUIRED)},
        ConnectCase{"PortEmpty", R"({"port":""})", std::string(PORT_REQUIRED)},
        ConnectCase{"PortCheckedBeforeRate", R"({"port":"","baudrate":300})", std::string(PORT_REQUIRED)},
        ConnectCase{"PortNumberIsItsText", R"({"port":7})", R"({"connected":true,"port":"7","baudrate":38400})"},
        ConnectCase{"Port512Characters", R"({"port":")" + PORT_512 + R"("})",
                    R"({"connected":true,"port":")" + PORT_512 + R"(","baudrate":38400})"},
        ConnectCase{"Port513Characters", R"({"port":")" + PORT_512 + R"(q"})", std::string(PORT_REQUIRED)},
        // Characters are code points: 512 two-byte letters are 1024 bytes and fit.
        ConnectCase{"Port512CodePoints", R"({"port":")" + repeat("\xC3\xA9", 512) + R"("})",
                    R"({"connected":true,"port":")" + repeat("\xC3\xA9", 512) + R"(","baudrate":38400})"},
        ConnectCase{"Port513CodePoints", R"({"port":")" + repeat("\xC3\xA9", 513) + R"("})",
                    std::string(PORT_REQUIRED)}),
    [](const auto& info) { return info.param.name; });

// Connecting empties the port slot before it checks the fields. The 513-character port is refused
// and opens nothing, yet the first port is closed and the next write finds no adapter.
TEST_F(SerialChannelTest, RefusedConnectHasClosedTheOpenPortFirst) {
  connect();
  EXPECT_EQ(message_of([&] { connect(std::string(513, 'x')); }), PORT_REQUIRED);
  ASSERT_EQ(fake_->lines.size(), 1u);
  EXPECT_TRUE(fake_->lines[0]->closed);
  // "QQ==" is valid Base64 for the single byte 'A', so only the empty slot can make this write
  // fail.
  EXPECT_EQ(message_of([&] { channel_->write_serial(Request{{"data", "QQ=="}}); }), NO_ADAPTER);
}

// Both directions are tried after the replacement, which shows that the writer and the reader have
// moved to the second line.
TEST_F(SerialChannelTest, ReplacingConnectClosesThePreviousPort) {
  connect("/dev/ttyUSB0");
  connect("/dev/ttyACM0");
  ASSERT_EQ(fake_->lines.size(), 2u);
  EXPECT_TRUE(fake_->lines[0]->closed);
  EXPECT_FALSE(fake_->lines[1]->closed);

  // "aGk=" decodes to the two bytes of "hi", hence the count of 2.
  EXPECT_EQ(channel_->write_serial(Request{{"data", "aGk="}}).dump(), R"({"written":2})");
  EXPECT_EQ(receive_exactly(fake_->lines[1]->peer_fd, 2), (std::vector<uint8_t>{'h', 'i'}));
  send_all(fake_->lines[1]->peer_fd, {'o', 'k'});
  EXPECT_EQ(sink_.wait_for_bytes(2), (std::vector<uint8_t>{'o', 'k'}));
}

// The platform's text must reach the caller unchanged, and a failed open must leave the slot
// empty.
TEST_F(SerialChannelTest, OpenFailureIsReportedAndLeavesTheChannelClosed) {
  fake_->open_failure = "Serial port /dev/ttyUSB0 could not be opened: Permission denied.";
  const auto message = message_of([&] { connect(); });
  EXPECT_EQ(message, *fake_->open_failure);
  // The code is derived from the message alone: "Permission denied" gives the Bluetooth-named code
  // even for a serial port.
  EXPECT_EQ(host_link::error_code(message), "BLUETOOTH_PERMISSION_DENIED");
  EXPECT_EQ(message_of([&] { channel_->write_serial(Request{{"data", "QQ=="}}); }), NO_ADAPTER);
}

// Builds its own channel because the fixture passes no missing-support text. Listing and
// connecting fail with that text, writing reports the empty slot as usual, and disconnecting still
// succeeds.
TEST(SerialChannelSupport, MissingSupportFailsListAndConnectOnly) {
  RecordingSink sink;
  const std::string missing = "Serial support is not installed: install libudev.";
  SerialChannel channel(missing, sink, std::make_unique<FakeSerialPlatform>());
  EXPECT_EQ(message_of([&] { channel.list_serial(Request::object()); }), missing);
  EXPECT_EQ(message_of([&] { channel.connect_serial(Request{{"port", "/dev/ttyUSB0"}}); }), missing);
  EXPECT_EQ(host_link::error_code(missing), "NATIVE_IO_ERROR");
  EXPECT_EQ(message_of([&] { channel.write_serial(Request{{"data", "QQ=="}}); }), NO_ADAPTER);
  EXPECT_EQ(channel.disconnect_serial(Request::object()).dump(), R"({"disconnected":true})");
}

// ---- write_serial

struct WriteCase {
  std::string name;
  Request data;          // the "data" field; null means absent
  std::string expected;  // the result as compact JSON, or the failure text
};

class WriteFieldTest : public SerialChannelTest, public ::testing::WithParamInterface<WriteCase> {};

// A successful write is checked twice: by the count in the answer and by the bytes that reach the
// far end. "AAEC/w==", for instance, must arrive as 00 01 02 FF.
TEST_P(WriteFieldTest, DecodesStrictlyAndBoundsTheSize) {
  connect();
  Request request = Request::object();
  // A null in the table leaves the key out altogether; a request holding an explicit null is not
  // tried here.
  if (!GetParam().data.is_null()) request["data"] = GetParam().data;
  std::string outcome;
  try {
    outcome = channel_->write_serial(request).dump();
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  EXPECT_EQ(outcome, GetParam().expected);
  if (outcome.rfind("{", 0) == 0) {
    const auto expected = host_link::decode_base64_strict(GetParam().data.get<std::string>());
    EXPECT_EQ(receive_exactly(fake_->lines[0]->peer_fd, expected.size()), expected);
  }
}

// The size counts decoded bytes. For 4096 and for 4097 the text is 5464 characters long, so the
// two cases on either side of the bound differ only in their decoded size.
std::string base64_of_size(size_t size) { return host_link::encode_base64(pattern(size)); }

INSTANTIATE_TEST_SUITE_P(Fields, WriteFieldTest,
                         ::testing::Values(WriteCase{"Bytes", "AAEC/w==", R"({"written":4})"},
                                           WriteCase{"Exactly4096", base64_of_size(4096), R"({"written":4096})"},
                                           WriteCase{"Over4096", base64_of_size(4097), std::string(WRITE_BOUND)},
                                           WriteCase{"Empty", "", std::string(WRITE_BOUND)},
                                           WriteCase{"Absent", nullptr, std::string(WRITE_BOUND)},
                                           WriteCase{"Unpadded", "QQ", "Base64 data length is not a multiple of four."},
                                           WriteCase{"LineBreak",
                                                     "QUJD\nRA==", "Base64 data length is not a multiple of four."},
                                           WriteCase{"OutsideAlphabet", "QU-D",
                                                     "Base64 data holds a character outside the standard alphabet."},
                                           WriteCase{"MisplacedPadding", "QQ==QQ==", "Base64 padding is misplaced."}),
                         [](const auto& info) { return info.param.name; });

// The data is bad Base64 on purpose: if it were decoded first, the answer would be a Base64
// failure instead of the missing adapter.
TEST_F(SerialChannelTest, WriteWithoutPortFailsBeforeLookingAtData) {
  EXPECT_EQ(message_of([&] { channel_->write_serial(Request{{"data", "not base64!"}}); }), NO_ADAPTER);
}

// The port's text passes through the channel as it is, and its code follows from the wording, here
// the timeout.
TEST_F(SerialChannelTest, PortWriteFailureIsReportedWithItsText) {
  connect();
  fake_->lines[0]->write_failure = "Serial write timeout: 0 of 1 bytes left the port within 2000 ms.";
  const auto message = message_of([&] { channel_->write_serial(Request{{"data", "QQ=="}}); });
  EXPECT_EQ(message, *fake_->lines[0]->write_failure);
  EXPECT_EQ(host_link::error_code(message), "NATIVE_IO_TIMEOUT");
}

// ---- the reader

TEST_F(SerialChannelTest, ReaderStreamsEveryByteInOrderInBoundedEvents) {
  connect();
  const auto sent = pattern(20000);
  send_all(fake_->lines[0]->peer_fd, sent);
  EXPECT_EQ(sink_.wait_for_bytes(sent.size()), sent);  // also checks each event's form and size
  // Four full events carry 16384 bytes and leave 3616 over, so a fifth is needed. There is no
  // upper limit, since the reader may receive the stream in smaller pieces.
  EXPECT_GE(sink_.lines().size(), 5u) << "20000 bytes cannot fit in fewer than five 4096-byte events";
}

TEST_F(SerialChannelTest, HangUpEndsTheReaderSilentlyAndKeepsThePortUntilDisconnect) {
  connect();
  send_all(fake_->lines[0]->peer_fd, {'a', 'b'});
  // Waits for the bytes before hanging up, so that the single event counted at the end is known to
  // be theirs.
  ASSERT_EQ(sink_.wait_for_bytes(2).size(), 2u);
  fake_->lines[0]->hang_up();

  // The reader has ended but the slot is still filled, so the write gets as far as the port and
  // fails there.
  const auto message = message_of([&] { channel_->write_serial(Request{{"data", "QQ=="}}); });
  EXPECT_THAT(message, HasSubstr("Broken pipe")) << "the system's failure, not 'no adapter'";
  EXPECT_FALSE(fake_->lines[0]->closed);
  EXPECT_EQ(channel_->disconnect_serial(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_TRUE(fake_->lines[0]->closed);
  EXPECT_EQ(sink_.lines().size(), 1u) << "the hang-up itself writes no event";
}

TEST_F(SerialChannelTest, NoEventFollowsTheDisconnect) {
  connect();
  // Copied out so that the adapter thread works on a plain number and does not touch the fake's
  // list of lines.
  const int peer = fake_->lines[0]->peer_fd;
  std::atomic<bool> streaming{true};
  // Sends without a pause, so that the disconnect is likely to meet a reader in the middle of its
  // work.
  std::thread adapter([&] {
    const auto chunk = pattern(512);
    while (streaming && ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  // Eight chunks of 512 bytes must have come through first, which proves that the reader was
  // running.
  sink_.wait_for_bytes(4096);
  channel_->disconnect_serial(Request::object());
  // Sealed only once the disconnect has returned: events written while it was still under way are
  // allowed, later ones are not.
  sink_.seal();
  EXPECT_TRUE(fake_->lines[0]->closed);
  // Gives the loop a second way out, so that the join below does not depend on a failing send
  // alone.
  streaming = false;
  adapter.join();  // its sends fail once the port is closed
  EXPECT_FALSE(sink_.late());
}

// A failing sink may end the reader, but the port must stay writable and the disconnect must still
// return. The test does not wait for the reader, as both answers must hold whether or not it has
// met the failure yet.
TEST_F(SerialChannelTest, ClosedOutputEndsTheReaderWithoutHarm) {
  connect();
  sink_.fail_writes();
  send_all(fake_->lines[0]->peer_fd, {'x'});
  EXPECT_EQ(channel_->write_serial(Request{{"data", "QQ=="}}).dump(), R"({"written":1})");
  EXPECT_EQ(channel_->disconnect_serial(Request::object()).dump(), R"({"disconnected":true})");
}

// ---- disconnect and release

TEST_F(SerialChannelTest, DisconnectTwiceAnswersTrueBothTimes) {
  connect();
  EXPECT_EQ(channel_->disconnect_serial(Request::object()).dump(), R"({"disconnected":true})");
  // The slot is already empty here; disconnecting with no port open counts as success.
  EXPECT_EQ(channel_->disconnect_serial(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_TRUE(fake_->lines[0]->closed);
}

TEST_F(SerialChannelTest, DestroyingTheChannelReleasesPortAndReader) {
  connect();
  // Taken before the reset, because fake_ belongs to the channel and must not be used once the
  // channel is gone.
  const auto line = fake_->lines[0];
  // Gives the reader something to handle while the channel is being destroyed.
  send_all(line->peer_fd, {'z'});
  channel_.reset();
  EXPECT_TRUE(line->closed);
}

// ---- list_serial and the action table

TEST_F(SerialChannelTest, ListAnswersThroughTheTableWithRecordsInOrder) {
  PortInfo usb{"/dev/ttyUSB0",   "ttyUSB0", "FT232R USB UART", "USB VID:PID=0403:6001 SER=A1B2C3 LOCATION=1-1:1.0",
               0x0403,           0x6001,    "A1B2C3",          "FTDI",
               "FT232R USB UART"};
  PortInfo uart{"/dev/ttyS0", "ttyS0",      "ttyS0",      "00:05",     std::nullopt,
                std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  fake_->ports = {usb, uart};
  host_link::ActionTable table;
  channel_->register_actions(table);
  EXPECT_EQ(table.run("list_serial", Request::object()).dump(),
            R"({"ports":[)"
            R"({"device":"/dev/ttyUSB0","name":"ttyUSB0","description":"FT232R USB UART",)"
            R"("hwid":"USB VID:PID=0403:6001 SER=A1B2C3 LOCATION=1-1:1.0","vid":1027,"pid":24577,)"
            R"("serialNumber":"A1B2C3","manufacturer":"FTDI","product":"FT232R USB UART"},)"
            R"({"device":"/dev/ttyS0","name":"ttyS0","description":"ttyS0","hwid":"00:05","vid":null,"pid":null,)"
            R"("serialNumber":null,"manufacturer":null,"product":null}]})");
  for (auto name : {"connect_serial", "write_serial", "disconnect_serial"}) EXPECT_TRUE(table.has(name)) << name;
}

}  // namespace
}  // namespace brisolt::serial
