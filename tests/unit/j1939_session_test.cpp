// The J1939 session's logic against the fake CAN socket layer: address
// bounds, the parameter-group allowlist, the answer filter, refusals before
// anything is sent, the socket set-up and its clean-up, the collection.

#include "can/j1939_session.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/j1939.h>
#include <poll.h>
#include <sys/time.h>

#include "failure_of.hpp"
#include "fake_can_sockets.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/json_text.hpp"

namespace brisolt::can {
namespace {

using brisolt::testing::code_of;
using brisolt::testing::message_of;

using host_link::Request;
using ::testing::ElementsAre;
using testing::FakeCanSockets;

// Spelled out here and not taken from the header, so a change to the wording the host receives
// fails these tests.
const std::string SOURCE_RANGE = "J1939 tester source address is outside the approved J1939 address range.";
const std::string TARGET_RANGE = "J1939 target address is outside the approved J1939 address range.";

// ---- _bounded_j1939_address

struct AddressCase {
  std::string request;  // JSON object holding "a", or not
  // Decides the upper bound: 253 when false, 255 when true. The lower bound is 0 either way.
  bool allow_global;
  int64_t expected;     // when `failure` is empty
  std::string failure;  // "range", "conversion" or ""
};

// Holds no state of its own; each table row brings its own request, so rows can be added in any
// order.
class BoundedAddress : public ::testing::TestWithParam<AddressCase> {};

// Runs one row through the conversion and the bounds. message_of yields an empty string when
// nothing was thrown, which is how a row with an empty `failure` proves success. In the failing
// rows the lambda runs a second time, under code_of, to fetch the code of the same failure.
TEST_P(BoundedAddress, ConvertsAndBounds) {
  const auto& c = GetParam();
  // The table holds numbers that fit neither 64 bits nor a double, such as 1e400, so the rows go
  // through host_link's own parser, where the allowlist table below makes do with Request::parse.
  const Request request = host_link::parse_json_text(c.request);
  // No row expects -100, so a call that threw or assigned nothing cannot pass for a correct
  // result.
  int64_t got = -100;
  const auto run = [&] { got = _bounded_j1939_address(request, "a", J1939_TARGET_LABEL, c.allow_global); };
  const std::string message = message_of(run);
  if (c.failure.empty()) {
    EXPECT_EQ(message, "");
    EXPECT_EQ(got, c.expected);
  } else if (c.failure == "range") {
    EXPECT_EQ(message, TARGET_RANGE);
    EXPECT_EQ(code_of(run), "J1939_POLICY_REJECTED");
  } else {
    // A conversion failure names no J1939 and keeps the plain code.
    EXPECT_NE(message, "");
    EXPECT_EQ(message.find("J1939"), std::string::npos) << message;
    EXPECT_EQ(code_of(run), "NATIVE_IO_ERROR");
  }
}

// Rows come in pairs around each limit: 253 and 254 without the global address, 255 and 256 with
// it. Numbers lose their fraction (128.9 gives 128) and true counts as 1, while a string must be a
// whole number: "128" converts and "1.5" does not. A finite number of any size is a range failure,
// as 1e300 and -(2^64 + 5) show; 1e400, past the largest double, is a conversion failure, like a
// missing or null value.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedAddress,
    ::testing::Values(AddressCase{R"({"a":0})", false, 0, ""}, AddressCase{R"({"a":253})", false, 253, ""},
                      AddressCase{R"({"a":254})", false, 0, "range"}, AddressCase{R"({"a":255})", false, 0, "range"},
                      AddressCase{R"({"a":-1})", false, 0, "range"}, AddressCase{R"({"a":0})", true, 0, ""},
                      // The null address is in range; the request refuses it apart.
                      AddressCase{R"({"a":254})", true, 254, ""}, AddressCase{R"({"a":255})", true, 255, ""},
                      AddressCase{R"({"a":256})", true, 0, "range"}, AddressCase{R"({"a":-1})", true, 0, "range"},
                      AddressCase{R"({"a":"128"})", true, 128, ""}, AddressCase{R"({"a":128.9})", false, 128, ""},
                      AddressCase{R"({"a":true})", false, 1, ""}, AddressCase{R"({"a":1e300})", true, 0, "range"},
                      AddressCase{R"({"a":-18446744073709551621})", true, 0, "range"},
                      AddressCase{R"({"a":1e400})", true, 0, "conversion"}, AddressCase{R"({})", true, 0, "conversion"},
                      AddressCase{R"({"a":null})", true, 0, "conversion"},
                      AddressCase{R"({"a":"1.5"})", true, 0, "conversion"}));

// The same value, 254, is refused in the table under the target label; here the source label must
// change the message, so the text depends on the label argument and not on the key "s".
TEST(BoundedAddressLabel, NamesTheFieldItBounds) {
  EXPECT_EQ(message_of([] {
              _bounded_j1939_address(Request{{"s", 254}}, "s", J1939_SOURCE_LABEL, false);
            }),
            SOURCE_RANGE);
  // The last argument is the value used when the key is absent. It gives 255, which the request
  // relies on to reach the global address when no target is named.
  EXPECT_EQ(_bounded_j1939_address(Request::object(), "t", J1939_TARGET_LABEL, true, 255), 255);
}

// ---- the parameter-group allowlist

struct PgnCase {
  std::string request;
  // Anything other than "allowed" or "refused" falls into the conversion branch of the test, so a
  // misspelt outcome would be checked as a conversion failure.
  std::string outcome;  // "allowed", "refused", "conversion"
};

class PgnAllowlist : public ::testing::TestWithParam<PgnCase> {};

// Checks only whether the call throws and with what; the value it returns is covered by the
// session tests further down, which look at the bytes sent.
TEST_P(PgnAllowlist, AllowsOnlyTheReadGroups) {
  const auto& c = GetParam();
  const Request request = Request::parse(c.request);
  const auto run = [&] { allowlisted_j1939_pgn(request); };
  const std::string message = message_of(run);
  if (c.outcome == "allowed") {
    EXPECT_EQ(message, "");
  } else if (c.outcome == "refused") {
    // A well-formed number outside the list is a policy refusal with a fixed text, whereas a value
    // that is no number keeps the general code. The host can tell the two apart by the code alone.
    EXPECT_EQ(message, J1939_PGN_REFUSED);
    EXPECT_EQ(code_of(run), "J1939_POLICY_REJECTED");
  } else {
    EXPECT_NE(message, "");
    EXPECT_EQ(code_of(run), "NATIVE_IO_ERROR") << message;
  }
}

// The three allowed groups are 60928, 65226 and 65227. 59904 is the Request group itself and is
// refused as something to ask for; 262144 is 2^18, one past the largest 18-bit group number. The
// conversion comes before the lookup, so 65226.7 becomes 65226 and is allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, PgnAllowlist,
    ::testing::Values(PgnCase{R"({"requestedPgn":0})", "refused"}, PgnCase{R"({"requestedPgn":59904})", "refused"},
                      PgnCase{R"({"requestedPgn":60928})", "allowed"}, PgnCase{R"({"requestedPgn":65226})", "allowed"},
                      PgnCase{R"({"requestedPgn":65227})", "allowed"}, PgnCase{R"({"requestedPgn":65262})", "refused"},
                      PgnCase{R"({"requestedPgn":262144})", "refused"},
                      PgnCase{R"({"requestedPgn":65226.7})", "allowed"},
                      PgnCase{R"({"requestedPgn":"65227"})", "allowed"},
                      PgnCase{R"({"requestedPgn":"DM1"})", "conversion"}, PgnCase{R"({})", "conversion"}));

// ---- the answer filter

const std::vector<uint8_t> EIGHT = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds an answer that the filter accepts when group and target fit, so that each test can spoil
// one property and know that this one caused the refusal.
J1939Datagram datagram(std::span<const uint8_t> data, uint32_t pgn, uint8_t address, std::string interface = "vcan0") {
  J1939Datagram d;
  d.data = data;
  // A classic CAN frame carries at most 8 bytes, so anything longer must have been put together
  // from several frames. Tests that need the flag and the length to disagree set it afterwards.
  d.reassembled = data.size() > 8;
  d.sender_complete = true;
  d.interface = std::move(interface);
  // The top bit is set, so a NAME that passed through a signed 64-bit integer would come out
  // negative.
  d.name = 0x8000000000000123ULL;
  d.pgn = pgn;
  d.address = address;
  return d;
}

TEST(J1939ResponseRecord, KeepsAnAllowlistedAnswerWithItsKeysInOrder) {
  // The arguments after the datagram are the requested group, the target address and the interface
  // of the session.
  const auto record = j1939_response_record(datagram(EIGHT, 65226, 0x17), 65226, 255, "vcan0");
  ASSERT_TRUE(record);
  // Comparing the dumped text fixes the key order as well as the values. The NAME is a decimal
  // string: 0x8000000000000123 is 2^63 + 291, or 9223372036854776099, which a reader that keeps
  // JSON numbers as doubles would round. Address 0x17 appears as 23 and the data as base64.
  EXPECT_EQ(
      record->dump(),
      R"({"interface":"vcan0","name":"9223372036854776099","pgn":65226,"sourceAddress":23,"data":"AQIDBAUGBwg="})");
}

TEST(J1939ResponseRecord, SkipsEmptyDataIncompleteSendersAndOtherGroups) {
  EXPECT_FALSE(j1939_response_record(datagram({}, 65226, 0x17), 65226, 255, "vcan0"));
  // Everything else about this answer is acceptable, so the missing sender information alone must
  // be enough to drop it.
  auto incomplete = datagram(EIGHT, 65226, 0x17);
  incomplete.sender_complete = false;
  EXPECT_FALSE(j1939_response_record(incomplete, 65226, 255, "vcan0"));
  // 65227 is on the allowlist but is not the group asked for; 65262 on the next line is on neither
  // count acceptable. Being allowed in general does not make a datagram an answer to this Request.
  EXPECT_FALSE(j1939_response_record(datagram(EIGHT, 65227, 0x17), 65226, 255, "vcan0"));
  EXPECT_FALSE(j1939_response_record(datagram(EIGHT, 65262, 0x17), 65226, 255, "vcan0"));
}

// Target 255 takes the four senders alike. Target 0x00 must take sender 0 only: zero is an
// ordinary address, and code that read it as "no target given" would let the other three through.
TEST(J1939ResponseRecord, GlobalTargetTakesEverySenderOneTargetOnlyItself) {
  for (const uint8_t sender : {0x00, 0x17, 0x80, 0xFD}) {
    EXPECT_TRUE(j1939_response_record(datagram(EIGHT, 65226, sender), 65226, 255, "vcan0")) << int(sender);
    EXPECT_EQ(j1939_response_record(datagram(EIGHT, 65226, sender), 65226, 0x00, "vcan0").has_value(), sender == 0)
        << int(sender);
  }
}

TEST(J1939ResponseRecord, AReassembledAnswerWithoutInterfaceCarriesTheSessionInterface) {
  // Twenty bytes are more than one frame holds, so datagram() marks the answer as reassembled.
  const std::vector<uint8_t> twenty(20, 0xAB);
  const auto record = j1939_response_record(datagram(twenty, 65226, 0x17, ""), 65226, 255, "can-bus_1");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["interface"], "can-bus_1");
  // A single-frame answer keeps what the kernel reported: without an
  // interface its sender information is incomplete.
  EXPECT_FALSE(j1939_response_record(datagram(EIGHT, 65226, 0x17, ""), 65226, 255, "can-bus_1"));
  // An answer cut to 8 bytes was still reassembled.
  auto cut = datagram(EIGHT, 65226, 0x17, "");
  // The flag decides, not the length: 8 bytes with the flag set take the session's interface,
  // while the same 8 bytes without it were dropped just above.
  cut.reassembled = true;
  EXPECT_TRUE(j1939_response_record(cut, 65226, 255, "vcan0"));
  // An interface the kernel did name is kept.
  EXPECT_EQ((*j1939_response_record(datagram(twenty, 65226, 0x17, "can0"), 65226, 255, "vcan0"))["interface"], "can0");
}

// ---- the session against the fake sockets

// One answer as the kernel hands it over: the bytes and the sender address.
struct Answer {
  std::vector<uint8_t> data;
  uint32_t pgn;
  uint8_t address;
  // The kernel's interface index. 0 stands for an answer that names no interface, and 4 is can0 in
  // the fake.
  unsigned ifindex = 3;  // vcan0 in the fake
  uint64_t name = 0;
  // The length the receive reports for the sender address. A value of 8 ends right after the
  // interface index, so NAME, group and address count as not received.
  socklen_t address_size = sizeof(sockaddr_can);
};

// Runs a real session over the fake's descriptors. These carry only the payload, so the sender
// address travels beside it in senders_: deliver() queues one entry per datagram, and the receive
// hook hands them out in the same order. A test either delivers directly or lets peer_ answer the
// next Request from a second thread.
class J1939SessionTest : public ::testing::Test {
 protected:
  // The session gets a predicate that reads supported_ at each call, so a test can withdraw the
  // support after a first connect.
  J1939SessionTest() : session_(fake_, [this] { return supported_; }) {
    fake_.recvmsg_hook = [this](int fd, msghdr* message, int flags) {
      // Read before the call, because recvmsg overwrites msg_namelen with its own result.
      const socklen_t room = message->msg_namelen;
      const ssize_t n = ::recvmsg(fd, message, flags);
      // Only a receive that found a datagram is turned into a failure. One that found nothing
      // keeps its own result, so the session still sees an empty socket as empty.
      if (n >= 0 && fail_receiving_with_ != 0) {
        errno = fail_receiving_with_;
        return ssize_t{-1};
      }
      // The peer thread appends to the queue while the session takes from it on the test's thread.
      std::lock_guard lock(senders_mutex_);
      // Zero counts as a success here: an empty datagram was also delivered with a sender, and
      // leaving its entry in the queue would shift every later answer to the wrong sender.
      if (n >= 0 && !senders_.empty()) {
        const auto [address, size] = senders_.front();
        senders_.pop_front();
        // Copies no more than the caller's buffer holds and no more than the answer claims to
        // have, so a short address leaves the rest of the buffer untouched.
        if (message->msg_name != nullptr) std::memcpy(message->msg_name, &address, std::min<size_t>(size, room));
        message->msg_namelen = size;
      }
      return n;
    };
  }
  ~J1939SessionTest() override {
    // The peer uses the fake and the sender queue, so it must end before the members go.
    // Destroying a thread that is still joinable would also terminate the program.
    if (peer_.joinable()) peer_.join();
  }

  host_link::Reply connect(int source = 0xF9) {
    return session_.connect_j1939(Request{{"interface", "vcan0"}, {"sourceAddress", source}});
  }

  // Hands one datagram to the session's socket with its sender address.
  void deliver(const Answer& answer) {
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(answer.ifindex);
    address.can_addr.j1939.name = answer.name;
    address.can_addr.j1939.pgn = answer.pgn;
    address.can_addr.j1939.addr = answer.address;
    {
      // The sender goes in before the payload. In the other order the session could wake on the
      // bytes and find no sender for them.
      std::lock_guard lock(senders_mutex_);
      senders_.push_back({address, answer.address_size});
    }
    fake_.deliver(answer.data.data(), answer.data.size());
  }

  // A peer on the bus that waits for the next Request and then sends these
  // answers, in order.
  void answer_next_request(std::vector<Answer> answers) {
    // Assigning to a thread that is still joinable terminates the program, so an earlier peer is
    // waited for first.
    if (peer_.joinable()) peer_.join();
    // Taken on the test's thread, so a test must connect before it calls this.
    const int bus = fake_.bus();
    peer_ = std::thread([this, bus, answers = std::move(answers)] {
      pollfd ready{bus, POLLIN, 0};
      // The five seconds bound the wait when no Request is ever sent; the thread then ends without
      // answering and the destructor's join does not hang.
      if (::poll(&ready, 1, 5000) != 1) return;
      uint8_t request[16];
      // Takes the Request off the bus, so sent() finds nothing afterwards. The buffer is larger
      // than a Request, so a datagram that is too long is noticed and left unanswered instead of
      // being cut to 3 bytes.
      if (::recv(bus, request, sizeof request, 0) != 3) return;
      for (const auto& answer : answers) deliver(answer);
    });
  }
  void join_peer() {
    if (peer_.joinable()) peer_.join();
  }

  // What the session sent on the bus, one datagram.
  std::vector<uint8_t> sent() {
    // Does not wait: with nothing on the bus the result is an empty vector, which makes a missing
    // Request a plain mismatch.
    std::vector<uint8_t> bytes(64);
    const ssize_t n = ::recv(fake_.bus(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }

  // Counts every send since the fixture was built, so a test with several requests compares
  // running totals.
  int sendto_count() {
    int n = 0;
    for (const auto& call : fake_.calls()) n += call == "sendto" ? 1 : 0;
    return n;
  }

  // Keeps the order in which the options were set, over all sockets of the test. That is why the
  // tests take .back() for the latest connect.
  std::vector<FakeCanSockets::Option> options_named(int name) {
    std::vector<FakeCanSockets::Option> found;
    for (const auto& o : fake_.options())
      if (o.level == SOL_SOCKET && o.name == name) found.push_back(o);
    return found;
  }

  // Reads the stored option bytes as a timeval: 2 s and 500000 µs give 2500000.
  static long long micros(const FakeCanSockets::Option& option) {
    timeval tv{};
    std::memcpy(&tv, option.value.data(), sizeof tv);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
  }

  // Declared before the session, and so destroyed after it: the session's end still closes its
  // socket through the fake.
  FakeCanSockets fake_;
  bool supported_ = true;
  std::atomic<int> fail_receiving_with_{0};  // errno for a receive that finds a datagram
  std::mutex senders_mutex_;
  // One entry for each delivered datagram whose sender has not been handed out yet, oldest first.
  std::deque<std::pair<sockaddr_can, socklen_t>> senders_;
  J1939Session session_;
  std::thread peer_;
};

// The source address is given as the string "249" and must come back as a number, in the reply and
// in the bound address.
TEST_F(J1939SessionTest, ConnectOpensBroadcastsBoundsAndBindsWithoutNameOrFilter) {
  const auto result =
      session_.connect_j1939(Request{{"interface", "vcan0"}, {"sourceAddress", "249"}, {"timeoutSeconds", 2.5}});
  EXPECT_EQ(result.dump(),
            R"({"connected":true,"interface":"vcan0","sourceAddress":249,"mode":"allowlisted-request-only",)"
            R"("kernelTransport":"CAN_J1939","allowedPgns":[60928,65226,65227]})");
  // The numbers are Linux constants: 29, 2, 7 are AF_CAN, SOCK_DGRAM and CAN_J1939; level 1 is
  // SOL_SOCKET, with options 6 (broadcast), 20 (receive time-out) and 21 (send time-out). The list
  // must match completely, so setting any further option, a J1939 filter for instance, fails here.
  // Binding comes last, when the time-outs already hold.
  EXPECT_THAT(fake_.calls(),
              ElementsAre("socket(29,2,7)", "setsockopt(1,6)", "setsockopt(1,20)", "setsockopt(1,21)", "bind"));
  const auto broadcast = options_named(SO_BROADCAST);
  ASSERT_EQ(broadcast.size(), 1u);
  int value = 0;
  std::memcpy(&value, broadcast[0].value.data(), sizeof value);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(micros(options_named(SO_RCVTIMEO).at(0)), 2500000);
  EXPECT_EQ(micros(options_named(SO_SNDTIMEO).at(0)), 2500000);

  const auto bound_bytes = fake_.sockets().at(0).bound;
  ASSERT_EQ(bound_bytes.size(), sizeof(sockaddr_can));
  sockaddr_can bound{};
  std::memcpy(&bound, bound_bytes.data(), sizeof bound);
  EXPECT_EQ(bound.can_family, AF_CAN);
  EXPECT_EQ(bound.can_ifindex, 3);
  // The socket is bound by address alone, with neither a NAME nor a group.
  EXPECT_EQ(bound.can_addr.j1939.name, J1939_NO_NAME);
  EXPECT_EQ(bound.can_addr.j1939.pgn, uint32_t{J1939_NO_PGN});
  EXPECT_EQ(bound.can_addr.j1939.addr, 249);
  EXPECT_TRUE(session_.connected());
}

// The time-out is kept between 0.1 s and 10 s: 0.01 becomes 100000 µs and 99 becomes 10000000 µs.
// Without the field it is 1.5 s.
TEST_F(J1939SessionTest, ConnectClampsItsTimeOut) {
  for (const auto& [given, expected] : std::vector<std::pair<double, long long>>{{0.01, 100000}, {99, 10000000}}) {
    session_.connect_j1939(Request{{"interface", "vcan0"}, {"sourceAddress", 1}, {"timeoutSeconds", given}});
    EXPECT_EQ(micros(options_named(SO_RCVTIMEO).back()), expected) << given;
  }
  session_.connect_j1939(Request{{"interface", "vcan0"}, {"sourceAddress", 1}});
  EXPECT_EQ(micros(options_named(SO_RCVTIMEO).back()), 1500000);
}

struct ConnectRefusal {
  std::string request;
  std::string message;  // "" for a conversion failure
  std::string code;
};

class J1939ConnectRefusal : public J1939SessionTest, public ::testing::WithParamInterface<ConnectRefusal> {};

// Starts with an open session to show that a refused connect still ends it. The request runs
// twice, for the message and for the code, and neither run may open a socket.
TEST_P(J1939ConnectRefusal, OpensNothingAndLeavesNoSession) {
  connect();
  ASSERT_EQ(fake_.open_count(), 1u);
  const auto& c = GetParam();
  const auto run = [&] { session_.connect_j1939(Request::parse(c.request)); };
  const std::string message = message_of(run);
  if (!c.message.empty()) {
    EXPECT_EQ(message, c.message);
  }
  EXPECT_NE(message, "");
  EXPECT_EQ(code_of(run), c.code);
  // The earlier session was released first; nothing new was opened.
  EXPECT_EQ(fake_.open_count(), 0u);
  // Counts the sockets ever opened, closed ones included, so 1 is the socket of the first connect.
  EXPECT_EQ(fake_.sockets().size(), 1u);
  EXPECT_FALSE(session_.connected());
}

// "F9" is not read as hexadecimal; it fails the conversion just as a missing address does, and no
// J1939 policy code is given.
INSTANTIATE_TEST_SUITE_P(
    Table, J1939ConnectRefusal,
    ::testing::Values(
        ConnectRefusal{R"({"interface":"vcan0","sourceAddress":254})", SOURCE_RANGE, "J1939_POLICY_REJECTED"},
        ConnectRefusal{R"({"interface":"vcan0","sourceAddress":255})", SOURCE_RANGE, "J1939_POLICY_REJECTED"},
        ConnectRefusal{R"({"interface":"vcan0","sourceAddress":-1})", SOURCE_RANGE, "J1939_POLICY_REJECTED"},
        ConnectRefusal{R"({"interface":"vcan0"})", "", "NATIVE_IO_ERROR"},
        ConnectRefusal{R"({"interface":"vcan0","sourceAddress":"F9"})", "", "NATIVE_IO_ERROR"},
        // The interface is checked before the address.
        ConnectRefusal{R"({"interface":"can.0","sourceAddress":254})",
                       "A bounded SocketCAN interface name is required.", "SOCKETCAN_UNAVAILABLE"},
        ConnectRefusal{R"({"sourceAddress":1})", "A bounded SocketCAN interface name is required.",
                       "SOCKETCAN_UNAVAILABLE"}));

TEST_F(J1939SessionTest, ConnectWithoutSupportFailsBeforeReleasingAnything) {
  connect();
  supported_ = false;
  const auto run = [&] { connect(); };
  EXPECT_EQ(message_of(run), J1939_SOCKETS_UNAVAILABLE);
  EXPECT_EQ(code_of(run), "J1939_UNAVAILABLE");
  // Two further attempts were made, one for each helper, and neither reached the opening of a
  // socket.
  EXPECT_EQ(fake_.sockets().size(), 1u);
}

// The steps are named by call, level and option, in the order in which connect performs them.
// Whichever one fails, the socket opened so far must not stay behind and the session must not
// count as connected.
TEST_F(J1939SessionTest, EveryFailedSetUpStepClosesTheSocket) {
  for (const std::string step : {"socket", "setsockopt:1:6", "setsockopt:1:20", "setsockopt:1:21", "bind"}) {
    // Replaces the whole map, so exactly one step fails in each pass.
    fake_.failures = {{step, EACCES}};
    const auto run = [&] { connect(); };
    const std::string message = message_of(run);
    EXPECT_THAT(message, ::testing::HasSubstr("Permission denied")) << step;
    // The system's text picks the code.
    EXPECT_EQ(code_of(run), "BLUETOOTH_PERMISSION_DENIED") << step;
    EXPECT_EQ(fake_.open_count(), 0u) << step;
    EXPECT_FALSE(session_.connected()) << step;
  }
  fake_.failures.clear();
  // An interface the system does not know fails the bind.
  const auto unknown = [&] { session_.connect_j1939(Request{{"interface", "vcan9"}, {"sourceAddress", 1}}); };
  EXPECT_THAT(message_of(unknown), ::testing::HasSubstr("No such device"));
  EXPECT_EQ(fake_.open_count(), 0u);
  EXPECT_FALSE(session_.connected());
}

TEST_F(J1939SessionTest, ConnectReplacesThePreviousSession) {
  connect(1);
  connect(2);
  const auto sockets = fake_.sockets();
  ASSERT_EQ(sockets.size(), 2u);
  // Exactly one socket is left open, the newer one; the older is closed by the connect that
  // replaces it.
  EXPECT_TRUE(sockets[0].closed);
  EXPECT_FALSE(sockets[1].closed);
  // The new source address rules the must-differ check.
  EXPECT_EQ(message_of([&] {
              session_.request_j1939(Request{{"requestedPgn", 65226}, {"targetAddress", 2}});
            }),
            J1939_TARGET_IS_SOURCE);
  // Address 1 was the source of the first session and is an ordinary target now. That nobody
  // answers is no failure, so the message is empty after the 0.1 s wait.
  EXPECT_EQ(message_of([&] {
              session_.request_j1939(Request{{"requestedPgn", 65226}, {"targetAddress", 1}, {"timeoutSeconds", 0.1}});
            }),
            "");
}

TEST_F(J1939SessionTest, DisconnectClosesAndAlwaysSucceeds) {
  // Without any session the reply is the same, so a caller may disconnect twice or before
  // connecting.
  EXPECT_EQ(session_.disconnect_j1939(Request::object()).dump(), R"({"disconnected":true})");
  connect();
  EXPECT_EQ(session_.disconnect_j1939(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(fake_.open_count(), 0u);
  EXPECT_FALSE(session_.connected());
  const auto run = [&] { session_.request_j1939(Request{{"requestedPgn", 65226}}); };
  EXPECT_EQ(message_of(run), J1939_NOT_CONNECTED);
  EXPECT_EQ(code_of(run), "J1939_UNAVAILABLE");
}

// The kernel's release of a J1939 socket waits for the echo of the last
// frame sent, which never comes on a bus where no node acknowledges (only
// the stack's own 10 s time-out ends it), so no way of ending a session may
// use the plain close: every one goes through the bounded close with the
// session's grace.
TEST(J1939SessionClose, EveryWayOfEndingASessionUsesTheBoundedClose) {
  // No fixture here: each case needs its session to be destroyed while the fake is still there to
  // be asked about the closes.
  const Request session = {{"interface", "vcan0"}, {"sourceAddress", 0xF9}};
  const std::string bounded = "close_bounded(" + std::to_string(J1939_CLOSE_GRACE.count()) + ")";
  struct Case {
    const char* name;
    std::function<void(J1939Session&, FakeCanSockets&)> end;
  };
  const std::vector<Case> cases = {
      {"disconnect", [](J1939Session& s, FakeCanSockets&) { s.disconnect_j1939(Request::object()); }},
      {"replacing connect", [&](J1939Session& s, FakeCanSockets&) { s.connect_j1939(session); }},
      {"refused replacing connect",
       [](J1939Session& s, FakeCanSockets&) {
         // message_of catches the refusal, so the case goes on to its checks.
         message_of([&] { s.connect_j1939(Request{{"interface", "vcan0"}, {"sourceAddress", 254}}); });
       }},
      {"connect whose bind fails",
       [&](J1939Session& s, FakeCanSockets& sockets) {
         // The first session is already released when the bind of its successor fails, so this
         // case has two sockets to close.
         sockets.failures["bind"] = EADDRINUSE;
         message_of([&] { s.connect_j1939(session); });
       }},
      {"the session's end", [](J1939Session&, FakeCanSockets&) {}},
  };
  for (const auto& c : cases) {
    FakeCanSockets sockets;
    {
      J1939Session j1939(sockets, [] { return true; });
      j1939.connect_j1939(session);
      c.end(j1939, sockets);
    }  // the session's end closes what is still open
    // One bounded close per socket ever opened, and no other close: two for the replacing connect,
    // one for a plain disconnect. A socket closed twice or by the plain close would change the
    // list.
    EXPECT_EQ(sockets.close_calls(), std::vector<std::string>(sockets.sockets().size(), bounded)) << c.name;
    EXPECT_EQ(sockets.open_count(), 0u) << c.name;
  }
}

struct RequestRefusal {
  std::string request;
  std::string message;
};

class J1939RequestRefusal : public J1939SessionTest, public ::testing::WithParamInterface<RequestRefusal> {};

// Unlike a refused connect, a refused request leaves the session open, so the host can go on with
// a corrected one.
TEST_P(J1939RequestRefusal, SendsNothing) {
  connect(0xF9);
  const auto run = [&] { session_.request_j1939(Request::parse(GetParam().request)); };
  EXPECT_EQ(message_of(run), GetParam().message);
  EXPECT_EQ(code_of(run), "J1939_POLICY_REJECTED");
  EXPECT_EQ(sendto_count(), 0);
  EXPECT_TRUE(session_.connected());
}

// Several rows carry a second mistake to fix the order of the checks. Group 59904 with target 300
// reports the group, and target 256 with time-out "x" reports the range, so the time-out is not
// converted before the target is bounded. "249" equals the source because the comparison follows
// the conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, J1939RequestRefusal,
    ::testing::Values(
        // The parameter group is checked first, then the target's range,
        // then the null address, then the source address.
        RequestRefusal{R"({"requestedPgn":59904,"targetAddress":300})", std::string(J1939_PGN_REFUSED)},
        RequestRefusal{R"({"requestedPgn":65262,"targetAddress":254})", std::string(J1939_PGN_REFUSED)},
        RequestRefusal{R"({"requestedPgn":0,"targetAddress":249})", std::string(J1939_PGN_REFUSED)},
        RequestRefusal{R"({"requestedPgn":65226,"targetAddress":256,"timeoutSeconds":"x"})", TARGET_RANGE},
        RequestRefusal{R"({"requestedPgn":65226,"targetAddress":-1})", TARGET_RANGE},
        RequestRefusal{R"({"requestedPgn":65226,"targetAddress":254})", std::string(J1939_NULL_TARGET)},
        RequestRefusal{R"({"requestedPgn":65226,"targetAddress":249})", std::string(J1939_TARGET_IS_SOURCE)},
        RequestRefusal{R"({"requestedPgn":65226,"targetAddress":"249"})", std::string(J1939_TARGET_IS_SOURCE)}));

TEST_F(J1939SessionTest, RequestSendsThePgnLeastSignificantByteFirstToTheTarget) {
  connect(0xF9);
  const auto result =
      session_.request_j1939(Request{{"requestedPgn", 65226}, {"targetAddress", 0x17}, {"timeoutSeconds", 0.1}});
  // 65226 is 0xFECA, sent as CA, FE, 00.
  EXPECT_THAT(sent(), ElementsAre(0xCA, 0xFE, 0x00));
  const auto destination_bytes = fake_.last_destination();
  ASSERT_EQ(destination_bytes.size(), sizeof(sockaddr_can));
  sockaddr_can destination{};
  std::memcpy(&destination, destination_bytes.data(), sizeof destination);
  EXPECT_EQ(destination.can_family, AF_CAN);
  EXPECT_EQ(destination.can_ifindex, 3);
  EXPECT_EQ(destination.can_addr.j1939.name, J1939_NO_NAME);
  // The datagram is addressed to the Request group; the group being asked for travels only in the
  // three payload bytes.
  EXPECT_EQ(destination.can_addr.j1939.pgn, uint32_t{J1939_PGN_REQUEST});
  EXPECT_EQ(destination.can_addr.j1939.addr, 0x17);
  // Silence on the bus gives a normal reply with an empty list and the time-out flag set, not a
  // failure.
  EXPECT_EQ(result.dump(), R"({"requestedPgn":65226,"targetAddress":23,"requestBytes":3,"responses":[],)"
                           R"("responseCount":0,"timedOutWithoutResponse":true})");

  // Absent means the global address; Address Claimed is 00 EE 00.
  session_.request_j1939(Request{{"requestedPgn", 60928}, {"timeoutSeconds", 0.1}});
  EXPECT_THAT(sent(), ElementsAre(0x00, 0xEE, 0x00));
  std::memcpy(&destination, fake_.last_destination().data(), sizeof destination);
  EXPECT_EQ(destination.can_addr.j1939.addr, 255);
}

TEST_F(J1939SessionTest, CollectsMatchingAnswersInArrivalOrder) {
  connect(0xF9);
  const std::vector<uint8_t> twenty(20, 0x5A);
  // Waiting before the Request: not an answer to it.
  deliver({{6, 6}, 65226, 0x16});
  // The first and the last two kept answers differ in how the interface is found: by index 3, by
  // the session's own interface for the reassembled one, and by index 4.
  answer_next_request({
      {{1, 2, 3, 4, 5, 6, 7, 8}, 65226, 0x17, 3, 77},
      {{9}, 65262, 0x17},                               // another group
      {{}, 65226, 0x18},                                // empty
      {{1, 2}, 65226, 0x19, 3, 0, 8},                   // sender address cut short
      {twenty, 65226, 0x00, 0, 0x8000000000000001ULL},  // reassembled, index 0
      {{7, 7, 7}, 65226, 0x20, 0},                      // one frame, index 0
      {{4, 4}, 65226, 0x21, 4},                         // on can0 as the kernel says
  });
  const auto result = session_.request_j1939(Request{{"requestedPgn", 65226}, {"timeoutSeconds", 0.2}});
  // Three of the seven answers remain. The other group, the empty one, the one with a short
  // address and the single frame without an interface are dropped without ending the collection,
  // and the datagram that waited beforehand does not appear at all.
  EXPECT_EQ(result.dump(), R"({"requestedPgn":65226,"targetAddress":255,"requestBytes":3,"responses":[)"
                           R"({"interface":"vcan0","name":"77","pgn":65226,"sourceAddress":23,"data":"AQIDBAUGBwg="},)"
                           R"({"interface":"vcan0","name":"9223372036854775809","pgn":65226,"sourceAddress":0,)"
                           R"("data":"WlpaWlpaWlpaWlpaWlpaWlpaWlo="},)"
                           R"({"interface":"can0","name":"0","pgn":65226,"sourceAddress":33,"data":"BAQ="}],)"
                           R"("responseCount":3,"timedOutWithoutResponse":false})");
}

TEST_F(J1939SessionTest, OneTargetCountsOnlyItsOwnAnswers) {
  connect(0xF9);
  // All three carry the requested group, so only the sender address separates them.
  answer_next_request({{{1}, 65227, 0x80}, {{2}, 65227, 0x17}, {{3}, 65227, 0x80}});
  const auto result =
      session_.request_j1939(Request{{"requestedPgn", 65227}, {"targetAddress", 0x17}, {"timeoutSeconds", 0.1}});
  EXPECT_EQ(result["responseCount"], 1);
  EXPECT_EQ(result["responses"][0]["sourceAddress"], 0x17);
}

TEST_F(J1939SessionTest, MaximumResponsesStopsTheCollection) {
  connect(0xF9);
  answer_next_request({{{1}, 60928, 0x17}, {{2}, 60928, 0x18}});
  // A maximum of 0 is raised to 1, so the first answer ends the collection long before the 10 s
  // are over.
  const auto result =
      session_.request_j1939(Request{{"requestedPgn", 60928}, {"maximumResponses", 0}, {"timeoutSeconds", 10}});
  EXPECT_EQ(result["responseCount"], 1);
  EXPECT_EQ(result["responses"][0]["sourceAddress"], 0x17);
  // The second answer was never taken off the socket.
  join_peer();
  // Looks at the session's own descriptor without waiting. The join before it matters: the request
  // returns after the first answer, when the peer may not have sent the second yet.
  pollfd ready{fake_.sockets().at(0).fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
}

TEST_F(J1939SessionTest, MaximumResponsesIsLoweredTo256) {
  connect(0xF9);
  std::vector<Answer> answers;
  // Four more than the limit, so that the count shows the cut. The payload byte wraps after 255,
  // which does not matter because only the number of answers is checked.
  for (int i = 0; i < 260; ++i) answers.push_back({{uint8_t(i)}, 65226, 0x17});
  // Values past the 64-bit range clamp like any other.
  for (const char* bound : {"1000", "1e30", "18446744073709551621", "\"999999999999999999999999999999\""}) {
    answer_next_request(answers);
    // 18446744073709551621 is 2^64 + 5; wrapped to 64 bits it would stop the collection after 5
    // answers instead of 256.
    const auto result = session_.request_j1939(host_link::parse_json_text(
        std::string(R"({"requestedPgn":65226,"timeoutSeconds":10,"maximumResponses":)") + bound + "}"));
    EXPECT_EQ(result["responseCount"], 256) << bound;
    // Waits until all 260 are delivered, so the next Request finds the four surplus answers
    // waiting and drops them before it sends.
    join_peer();
  }
}

TEST_F(J1939SessionTest, MaximumPayloadBytesCutsAnswersAndIsRaisedToEight) {
  connect(0xF9);
  const std::vector<uint8_t> twenty = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  // Index 0 leaves the interface open, so the check at the end depends on the answer still being
  // known as reassembled after the cut.
  answer_next_request({{twenty, 65226, 0x17, 0}});
  const auto result = session_.request_j1939(
      Request{{"requestedPgn", 65226}, {"maximumPayloadBytes", 4}, {"maximumResponses", 1}, {"timeoutSeconds", 1}});
  ASSERT_EQ(result["responseCount"], 1);
  // The requested 4 bytes were raised to 8, the length of a full single frame.
  EXPECT_EQ(result["responses"][0]["data"], "AAECAwQFBgc=");  // the first 8 bytes
  // Cut to 8 bytes, the answer is still known as reassembled.
  EXPECT_EQ(result["responses"][0]["interface"], "vcan0");
}

TEST_F(J1939SessionTest, AReceiveFailureFailsTheRequestAndKeepsTheSession) {
  connect(0xF9);
  const auto run = [&] { session_.request_j1939(Request{{"requestedPgn", 65226}, {"timeoutSeconds", 1}}); };
  // While collecting.
  answer_next_request({{{1}, 65226, 0x17}});
  // Set before the Request goes out. The peer answers only after it has received one, so the
  // failure strikes in the collection and not earlier.
  fail_receiving_with_ = EIO;
  EXPECT_THAT(message_of(run), ::testing::HasSubstr("Input/output error"));
  EXPECT_EQ(sendto_count(), 1);
  EXPECT_TRUE(session_.connected());
  join_peer();
  // While dropping what waited before the Request: nothing is sent.
  deliver({{1}, 65226, 0x17});
  EXPECT_THAT(message_of(run), ::testing::HasSubstr("Input/output error"));
  // Still the one send from the first part: the failure came while old datagrams were being
  // dropped, before the second Request could leave.
  EXPECT_EQ(sendto_count(), 1);
  EXPECT_TRUE(session_.connected());
  fail_receiving_with_ = 0;
  // The send itself.
  fake_.failures = {{"sendto", ENOBUFS}};
  EXPECT_THAT(message_of(run), ::testing::HasSubstr("No buffer space available"));
  EXPECT_TRUE(session_.connected());
}

TEST_F(J1939SessionTest, TheSendIsBoundedByTheTimeOutTheLastCollectionLeft) {
  connect(0xF9);
  session_.request_j1939(Request{{"requestedPgn", 65226}, {"timeoutSeconds", 0.1}});
  // The first send ran under the session time-out set at connect.
  ASSERT_EQ(options_named(SO_SNDTIMEO).size(), 1u);
  session_.request_j1939(Request{{"requestedPgn", 65226}, {"timeoutSeconds", 0.1}});
  const auto bounds = options_named(SO_SNDTIMEO);
  ASSERT_EQ(bounds.size(), 2u);
  // The last wait of a 0.1 s collection: what remained, never zero (which
  // would mean no bound at all).
  EXPECT_GT(micros(bounds[1]), 0);
  EXPECT_LE(micros(bounds[1]), 100000);
  const auto calls = fake_.calls();
  // The bound is set directly before the send it applies to. The later wait for answers adds no
  // entry to this list, which is why the send is still the last one.
  EXPECT_EQ(calls[calls.size() - 2], "setsockopt(1,21)");
  EXPECT_EQ(calls.back(), "sendto");
}

}  // namespace
}  // namespace brisolt::can
