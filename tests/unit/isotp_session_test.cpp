// The ISO-TP session's logic against the fake CAN socket layer: identifier
// bounds, the field order of "connect_isotp", the socket set-up and its
// clean-up, the request bounds and allowlist, and the one exchange.

#include "can/isotp_session.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/isotp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "can/interface_name.hpp"
#include "failure_of.hpp"
#include "fake_can_sockets.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/failure.hpp"

namespace brisolt::can {
namespace {

using brisolt::testing::message_of;

using host_link::Request;
using ::testing::ElementsAre;
using testing::FakeCanSockets;
using ::testing::HasSubstr;

std::string base64(const std::vector<uint8_t>& bytes) { return host_link::encode_base64(bytes); }

// Byte i is (i * 7 + 3) mod 256, and the first one is then replaced by the service. message(3),
// for example, is 22 0A 11. Because 7 is odd, the pattern repeats only after 256 bytes, so lost or
// shifted bytes show up in a comparison.
std::vector<uint8_t> message(size_t size, uint8_t service = 0x22) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // A size of zero gives an empty vector, which has no first byte to overwrite.
  if (size > 0) bytes[0] = service;
  return bytes;
}

Request data_request(const std::vector<uint8_t>& bytes) { return Request{{"data", base64(bytes)}}; }

// Rebuilds the expected refusal in full, so changing the wording or a label's place in it breaks
// the tests that compare against it.
std::string range_message(std::string_view label) {
  return std::string(label) + " is outside the selected CAN identifier range.";
}

// ---------------------------------------------------------------------------
// _bounded_can_identifier

struct IdentifierCase {
  // Also becomes the generated test's name, so it must be unique and consist of letters, digits
  // and underscores.
  const char* name;
  // Missing and null are separate cases: std::nullopt leaves the key out, while Request(nullptr)
  // puts a JSON null there.
  std::optional<Request> value;  // nothing: the field is missing
  bool extended;
  std::optional<uint32_t> expected;  // nothing: refused
  // Read only when expected is empty.
  bool range_refusal;                // refused with the range message (else a conversion failure)
};

class BoundedCanIdentifier : public ::testing::TestWithParam<IdentifierCase> {};

// Runs each row under both labels, since the same bounds apply to the receive and the transmit
// identifier and only the label in the message differs. A refusal is of one of two kinds: the
// value converted but lies out of range, or it could not be converted, in which case the message
// must name the key and must not mention the range.
TEST_P(BoundedCanIdentifier, BoundsTheValueAndSetsTheExtendedFlag) {
  const auto& c = GetParam();
  Request request = Request::object();
  if (c.value) request["rxId"] = *c.value;
  for (const auto label : {ISOTP_RECEIVE_LABEL, ISOTP_TRANSMIT_LABEL}) {
    if (c.expected) {
      EXPECT_EQ(_bounded_can_identifier(request, "rxId", c.extended, label), *c.expected);
      continue;
    }
    const auto text = message_of([&] { _bounded_can_identifier(request, "rxId", c.extended, label); });
    if (c.range_refusal) {
      EXPECT_EQ(text, range_message(label));
      EXPECT_EQ(host_link::error_code(text), "NATIVE_IO_ERROR");
    } else {
      EXPECT_THAT(text, HasSubstr("\"rxId\""));
      EXPECT_EQ(text.find("identifier range"), std::string::npos) << text;
    }
  }
}

// Bit 31 marks a 29-bit identifier in a SocketCAN identifier word, as CAN_EFF_FLAG does. EFF |
// 0x7FF is 0x800007FF.
constexpr uint32_t EFF = 0x80000000u;

// The limits are 0x7FF for 11-bit and 0x1FFFFFFF for 29-bit identifiers. The flag follows the
// request's setting, not the size of the value, so 0x7FF gets it too when extended is set.
// Fractions are cut toward zero before the range is checked: 2047.5 passes as 2047, -0.5 passes as
// 0, and 2048.5 becomes 2048 and is refused as a standard identifier. Text must be a whole decimal
// number, so "0x7E8" fails to convert.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedCanIdentifier,
    ::testing::Values(IdentifierCase{"zero", Request(0), false, 0u, false},
                      IdentifierCase{"zero_extended", Request(0), true, EFF, false},
                      IdentifierCase{"max_standard", Request(0x7FF), false, 0x7FFu, false},
                      IdentifierCase{"max_standard_extended", Request(0x7FF), true, EFF | 0x7FFu, false},
                      IdentifierCase{"above_standard", Request(0x800), false, std::nullopt, true},
                      IdentifierCase{"above_standard_extended", Request(0x800), true, EFF | 0x800u, false},
                      IdentifierCase{"max_extended", Request(0x1FFFFFFF), true, EFF | 0x1FFFFFFFu, false},
                      IdentifierCase{"max_extended_standard", Request(0x1FFFFFFF), false, std::nullopt, true},
                      IdentifierCase{"above_extended", Request(0x20000000), true, std::nullopt, true},
                      IdentifierCase{"above_extended_standard", Request(0x20000000), false, std::nullopt, true},
                      IdentifierCase{"minus_one", Request(-1), false, std::nullopt, true},
                      IdentifierCase{"minus_one_extended", Request(-1), true, std::nullopt, true},
                      IdentifierCase{"missing", std::nullopt, false, std::nullopt, false},
                      IdentifierCase{"missing_extended", std::nullopt, true, std::nullopt, false},
                      IdentifierCase{"null", Request(nullptr), false, std::nullopt, false},
                      IdentifierCase{"decimal_text", Request("2024"), false, 2024u, false},
                      IdentifierCase{"decimal_text_extended", Request("2024"), true, EFF | 2024u, false},
                      IdentifierCase{"hex_text", Request("0x7E8"), false, std::nullopt, false},
                      IdentifierCase{"word_text", Request("rx"), true, std::nullopt, false},
                      IdentifierCase{"fraction_text", Request("2.5"), false, std::nullopt, false},
                      IdentifierCase{"fraction", Request(2024.9), false, 2024u, false},
                      IdentifierCase{"fraction_extended", Request(2047.5), true, EFF | 2047u, false},
                      IdentifierCase{"fraction_above_standard", Request(2048.5), false, std::nullopt, true},
                      IdentifierCase{"small_negative_fraction", Request(-0.5), false, 0u, false},
                      IdentifierCase{"true", Request(true), false, 1u, false},
                      IdentifierCase{"huge", Request(int64_t{1} << 40), true, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pieces

TEST(IsotpLinkLayer, RecordHoldsFrameSizeDataLengthAndBitRateSwitch) {
  // The first byte stays 72 whatever the data length, because it is the size of a whole CAN FD
  // frame structure: 8 bytes of header and 64 of data.
  EXPECT_THAT(isotp_fd_link_layer(64, false), ElementsAre(72, 64, 0));
  EXPECT_THAT(isotp_fd_link_layer(16, true), ElementsAre(72, 16, 1));
  EXPECT_THAT(isotp_fd_link_layer(8, true), ElementsAre(72, 8, 1));
  // The kernel's own record, filled field by field, has the same bytes.
  can_isotp_ll_options kernel{};
  kernel.mtu = CANFD_MTU;
  kernel.tx_dl = 32;
  kernel.tx_flags = CANFD_BRS;
  const auto record = isotp_fd_link_layer(32, true);
  // Must stop the test on a mismatch, since the comparison after it reads record.size() bytes from
  // the kernel structure.
  ASSERT_EQ(sizeof kernel, record.size());
  EXPECT_EQ(std::memcmp(&kernel, record.data(), record.size()), 0);
}

// ---------------------------------------------------------------------------
// The session against the fake sockets

bool no_support() { return false; }

// Gives each test a fresh fake socket layer and a session on top of it. Tests drive the session
// and then inspect the fake: the calls it logged, the options it stored, the bound address and the
// bytes that reached the bus side.
class IsotpSessionTest : public ::testing::Test {
 protected:
  // Declared before the session that uses it. Members are destroyed in reverse order, so the
  // session can still close its socket through the fake when a test ends.
  FakeCanSockets sockets_;
  // The support check is replaced by one that succeeds, so the tests do not depend on ISO-TP
  // sockets in the running kernel.
  IsotpSession session_{sockets_, [] { return true; }};

  // A valid request without CAN FD, with 0x7E8 (2024) and 0x7E0 (2016) as identifiers. Entries in
  // extra replace those of the same key and add the others, so a test states only what differs.
  static Request classic(Request extra = Request::object()) {
    Request request = {{"interface", "vcan0"}, {"rxId", 0x7E8}, {"txId", 0x7E0}};
    for (auto& [key, value] : extra.items()) request[key] = value;
    return request;
  }

  // Gives an empty text when the connect succeeds, so a comparison with an expected refusal fails
  // in that case too.
  std::string connect_failure(const Request& request) {
    return message_of([&] { session_.connect_isotp(request); });
  }

  // The option set at a level and name, if any.
  std::optional<std::vector<uint8_t>> option(int level, int name) {
    // The last match wins. After several connects on the same fake this is the option set by the
    // latest one, which the tests that reconnect rely on.
    std::optional<std::vector<uint8_t>> found;
    for (const auto& o : sockets_.options())
      if (o.level == level && o.name == name) found = o.value;
    return found;
  }

  // The fake stores option values as raw bytes, so the expected time is laid out through the
  // platform's own timeval rather than by hand.
  static std::vector<uint8_t> timeval_bytes(time_t seconds, suseconds_t micros) {
    const timeval value{seconds, micros};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return {bytes, bytes + sizeof value};
  }

  // Looks at the socket created last, so call it after a successful connect.
  sockaddr_can bound_address() {
    sockaddr_can address{};
    const auto bound = sockets_.sockets().back().bound;
    EXPECT_EQ(bound.size(), sizeof address);
    // The size check above does not stop the test, so the copy is limited to the smaller of the
    // two sizes and cannot run past either buffer.
    std::memcpy(&address, bound.data(), std::min(bound.size(), sizeof address));
    return address;
  }

  // What the session sent to the bus since the last call (one record).
  std::optional<std::vector<uint8_t>> sent_record() {
    // Twice the largest request and more, so a record that was wrongly sent too long would not be
    // cut to a matching size.
    std::vector<uint8_t> buffer(8192);
    // MSG_DONTWAIT makes an empty bus return at once as "nothing sent" instead of blocking the
    // test.
    const ssize_t n = ::recv(sockets_.bus(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Queues a record for the session to receive. Requests run on the test's own thread and wait for
  // their answer, so this has to be called before the request it is meant for.
  void answer(const std::vector<uint8_t>& bytes) { sockets_.deliver(bytes.data(), bytes.size()); }

  // Counts over the whole life of the fake, reconnects included; a test interested in one step has
  // to compare the count before and after.
  size_t sends() {
    size_t n = 0;
    for (const auto& call : sockets_.calls()) n += call == "sendto" ? 1 : 0;
    return n;
  }
};

TEST_F(IsotpSessionTest, ConnectSetsTimeOutsAndBindsTheIdentifierPair) {
  const auto result = session_.connect_isotp(classic());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      result.dump(),
      R"({"connected":true,"interface":"vcan0","rxId":2024,"txId":2016,"extended":false,"fd":false,)"
      R"("txDataLength":8,"bitRateSwitch":false,"mode":"exact-address-read-only","kernelTransport":"CAN_ISOTP"})");
  // The exact list also shows that nothing else is called. The time-outs are in place before bind
  // completes the set-up.
  EXPECT_THAT(
      sockets_.calls(),
      ElementsAre(
          "socket(" + std::to_string(AF_CAN) + "," + std::to_string(SOCK_DGRAM) + "," + std::to_string(CAN_ISOTP) + ")",
          "setsockopt(" + std::to_string(SOL_SOCKET) + "," + std::to_string(SO_SNDTIMEO) + ")",
          "setsockopt(" + std::to_string(SOL_SOCKET) + "," + std::to_string(SO_RCVTIMEO) + ")", "bind"));
  // The request names no time-out, so these bytes show the default of 2.5 seconds, split into 2 s
  // and 500000 microseconds.
  EXPECT_EQ(option(SOL_SOCKET, SO_SNDTIMEO), timeval_bytes(2, 500000));
  EXPECT_EQ(option(SOL_SOCKET, SO_RCVTIMEO), timeval_bytes(2, 500000));
  EXPECT_FALSE(option(SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS)) << "no link-layer record without fd";
  const auto address = bound_address();
  EXPECT_EQ(address.can_family, AF_CAN);
  EXPECT_EQ(address.can_ifindex, 3);
  EXPECT_EQ(address.can_addr.tp.rx_id, 0x7E8u);
  EXPECT_EQ(address.can_addr.tp.tx_id, 0x7E0u);
  EXPECT_TRUE(session_.connected());
  EXPECT_EQ(sockets_.open_count(), 1u);
}

// Bit 31 exists only in the bound address. The result repeats the identifiers as the client gave
// them, so code that reports the bound words directly would break here.
TEST_F(IsotpSessionTest, ExtendedIdentifiersAreBoundWithTheFlagAndReportedWithout) {
  const auto result = session_.connect_isotp(
      classic({{"extended", true}, {"rxId", 0x18DAF110}, {"txId", 0x18DA10F1}, {"interface", "can0"}}));
  EXPECT_EQ(result["rxId"], 0x18DAF110);
  EXPECT_EQ(result["txId"], 0x18DA10F1);
  EXPECT_EQ(result["extended"], true);
  const auto address = bound_address();
  EXPECT_EQ(address.can_ifindex, 4);
  EXPECT_EQ(address.can_addr.tp.rx_id, CAN_EFF_FLAG | 0x18DAF110u);
  EXPECT_EQ(address.can_addr.tp.tx_id, CAN_EFF_FLAG | 0x18DA10F1u);
}

// A Linux ISO-TP socket accepts its link-layer options only before it is bound. Calls 0 to 2 are
// the socket and its two time-outs, so the record must be call 3 and the bind call 4.
TEST_F(IsotpSessionTest, FdSetsTheLinkLayerRecordBeforeBinding) {
  auto result = session_.connect_isotp(classic({{"fd", true}}));
  // With fd set and no length given, the data length becomes 64, whereas without fd it is 8.
  EXPECT_EQ(result["txDataLength"], 64);
  EXPECT_EQ(result["fd"], true);
  EXPECT_EQ(result["bitRateSwitch"], false);
  EXPECT_EQ(option(SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS), (std::vector<uint8_t>{72, 64, 0}));
  EXPECT_EQ(sockets_.calls().at(3),
            "setsockopt(" + std::to_string(SOL_CAN_ISOTP) + "," + std::to_string(CAN_ISOTP_LL_OPTS) + ")");
  EXPECT_EQ(sockets_.calls().at(4), "bind");

  // Connects again on the same session; the option lookup then returns the newer record.
  result = session_.connect_isotp(classic({{"fd", true}, {"txDataLength", 16}, {"bitRateSwitch", true}}));
  EXPECT_EQ(result["txDataLength"], 16);
  EXPECT_EQ(result["bitRateSwitch"], true);
  EXPECT_EQ(option(SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS), (std::vector<uint8_t>{72, 16, 1}));
}

TEST_F(IsotpSessionTest, TimeOutIsClamped) {
  const std::vector<std::pair<Request, std::vector<uint8_t>>> cases = {
      {0, timeval_bytes(0, 100000)},  {30, timeval_bytes(10, 0)},       {"0.25", timeval_bytes(0, 250000)},
      {-5, timeval_bytes(0, 100000)}, {1.0000004, timeval_bytes(1, 1)}, {true, timeval_bytes(1, 0)},
  };
  // A fraction of a microsecond rounds up (socket_time_out).
  for (const auto& [value, expected] : cases) {
    session_.connect_isotp(classic({{"timeoutSeconds", value}}));
    EXPECT_EQ(option(SOL_SOCKET, SO_SNDTIMEO), expected) << value;
    EXPECT_EQ(option(SOL_SOCKET, SO_RCVTIMEO), expected) << value;
  }
}

// Each request carries several faults; the refusal names the first one in
// the order the fields are read, and no socket is opened.
TEST_F(IsotpSessionTest, ConnectRefusesTheFirstBadFieldInOrderBeforeAnySocket) {
  // Only the start of a conversion message is matched, because its ending depends on the type the
  // field should have.
  const auto conversion = [](const char* key) { return std::string("Request field \"") + key + "\""; };
  // The rows fix this order: interface, txDataLength, the link-layer rules, rxId, txId, the check
  // that both differ, and timeoutSeconds last. In the row with txId "2024" the text equals 0x7E8
  // once converted, so the identifiers must be compared as numbers. 40 is no CAN FD data length,
  // and 72 is the frame size rather than a length.
  const std::vector<std::pair<Request, std::string>> cases = {
      {{{"interface", "can.0"}, {"txDataLength", 9}, {"rxId", -1}, {"txId", -1}, {"timeoutSeconds", "x"}},
       std::string(INTERFACE_NAME_REQUIRED)},
      {{{"rxId", 0x7E8}, {"txId", 0x7E0}}, std::string(INTERFACE_NAME_REQUIRED)},
      {{{"interface", "vcan0"}, {"txDataLength", "eight"}, {"bitRateSwitch", true}, {"rxId", -1}},
       conversion("txDataLength")},
      {{{"interface", "vcan0"}, {"txDataLength", 64}, {"rxId", 0x800}, {"txId", "x"}},
       std::string(ISOTP_CLASSIC_REFUSED)},
      {{{"interface", "vcan0"}, {"bitRateSwitch", true}, {"rxId", 0x800}}, std::string(ISOTP_CLASSIC_REFUSED)},
      {{{"interface", "vcan0"}, {"fd", true}, {"txDataLength", 40}, {"timeoutSeconds", "x"}},
       std::string(ISOTP_FD_LENGTH_REFUSED)},
      {{{"interface", "vcan0"}, {"fd", true}, {"txDataLength", 72}}, std::string(ISOTP_FD_LENGTH_REFUSED)},
      {{{"interface", "vcan0"}, {"rxId", 0x800}, {"txId", 0x800}, {"timeoutSeconds", "x"}},
       range_message(ISOTP_RECEIVE_LABEL)},
      {{{"interface", "vcan0"}, {"txId", 0x800}}, conversion("rxId")},
      {{{"interface", "vcan0"}, {"rxId", 0x7E8}, {"txId", 0x20000000}, {"extended", true}},
       range_message(ISOTP_TRANSMIT_LABEL)},
      {{{"interface", "vcan0"}, {"rxId", 0x7E8}, {"timeoutSeconds", "x"}}, conversion("txId")},
      {{{"interface", "vcan0"}, {"rxId", 0x7E8}, {"txId", "2024"}, {"timeoutSeconds", "x"}},
       std::string(ISOTP_IDS_MUST_DIFFER)},
      {{{"interface", "vcan0"}, {"rxId", 0x7E8}, {"txId", 0x7E0}, {"timeoutSeconds", "soon"}},
       conversion("timeoutSeconds")},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_THAT(connect_failure(request), HasSubstr(expected)) << request.dump();
    // Holds across the whole loop because one fake serves every row and none of them may get as
    // far as a socket.
    EXPECT_TRUE(sockets_.calls().empty()) << request.dump();
  }
  EXPECT_EQ(host_link::error_code(INTERFACE_NAME_REQUIRED), "SOCKETCAN_UNAVAILABLE");
  EXPECT_EQ(host_link::error_code(ISOTP_IDS_MUST_DIFFER), "NATIVE_IO_ERROR");
}

TEST_F(IsotpSessionTest, WithoutSupportConnectRefusesBeforeAnythingElse) {
  // The interface name is bad as well, so getting the support message proves that support is
  // checked before the fields are read.
  IsotpSession unsupported(sockets_, &no_support);
  EXPECT_EQ(message_of([&] { unsupported.connect_isotp(Request{{"interface", "can.0"}}); }), ISOTP_UNAVAILABLE);
  EXPECT_TRUE(sockets_.calls().empty());
}

// Makes each set-up step fail in turn while an earlier session is open. Afterwards neither the old
// socket nor the half-prepared one may be left open, and requests must be refused as if nothing
// had ever been connected.
TEST_F(IsotpSessionTest, AFailedStepClosesTheSocketAndLeavesTheSessionClosed) {
  // The fake picks the call to fail by this text. Level and option name are part of it, so one
  // setsockopt can fail while the others succeed.
  const std::string sndtimeo = "setsockopt:" + std::to_string(SOL_SOCKET) + ":" + std::to_string(SO_SNDTIMEO);
  const std::string rcvtimeo = "setsockopt:" + std::to_string(SOL_SOCKET) + ":" + std::to_string(SO_RCVTIMEO);
  const std::string ll = "setsockopt:" + std::to_string(SOL_CAN_ISOTP) + ":" + std::to_string(CAN_ISOTP_LL_OPTS);
  // An empty call injects nothing; that row relies on an interface name which the fake does not
  // know.
  struct Case {
    std::string call;
    int error;
    Request request;
  };
  const std::vector<Case> cases = {
      {"socket", EPROTONOSUPPORT, classic()},
      {sndtimeo, EINVAL, classic()},
      {rcvtimeo, ENOMEM, classic()},
      {ll, EINVAL, classic({{"fd", true}})},
      {"bind", EADDRNOTAVAIL, classic()},
      {"bind", ENODEV, classic({{"fd", true}})},
      {"", ENODEV, classic({{"interface", "vcan9"}})},  // no such interface
  };
  for (const auto& c : cases) {
    FakeCanSockets sockets;
    IsotpSession session(sockets, [] { return true; });
    session.connect_isotp(classic());  // a working session first: replaced, hence closed
    // Set only after the first connect, which would otherwise fail at the same step and leave no
    // session to replace.
    if (!c.call.empty()) sockets.failures[c.call] = c.error;
    const auto text = message_of([&] { session.connect_isotp(c.request); });
    // The system's own error text must be in the message, followed by a full stop.
    EXPECT_THAT(text, HasSubstr(std::string(std::strerror(c.error)) + ".")) << c.call;
    EXPECT_EQ(sockets.open_count(), 0u) << c.call;
    EXPECT_FALSE(session.connected()) << c.call;
    EXPECT_EQ(message_of([&] { session.request_isotp(data_request(message(3))); }), ISOTP_NO_SESSION);
  }
}

TEST_F(IsotpSessionTest, ConnectReplacesAndDisconnectCloses) {
  // Disconnecting without a session is not an error and gives the same answer as ending one.
  EXPECT_EQ(session_.disconnect_isotp(Request::object()).dump(), R"({"disconnected":true})");
  session_.connect_isotp(classic());
  session_.connect_isotp(classic({{"rxId", 0x7E9}, {"txId", 0x7E1}}));
  // The fake keeps closed sockets in its list, so the list grows with each connect while
  // open_count follows only those still open.
  ASSERT_EQ(sockets_.sockets().size(), 2u);
  EXPECT_TRUE(sockets_.sockets()[0].closed);
  EXPECT_EQ(sockets_.open_count(), 1u);
  // A refused connect still ends the previous session.
  EXPECT_EQ(connect_failure(classic({{"txDataLength", 12}})), ISOTP_CLASSIC_REFUSED);
  EXPECT_EQ(sockets_.open_count(), 0u);
  session_.connect_isotp(classic());
  EXPECT_EQ(session_.disconnect_isotp(Request::object()).dump(), R"({"disconnected":true})");
  EXPECT_EQ(sockets_.open_count(), 0u);
  EXPECT_FALSE(session_.connected());
}

// The kernel's release of an ISO-TP socket can wait for ever on a peer that
// keeps a transfer going, so no way of ending a session may use the plain
// close: every one goes through the bounded close with the session's grace.
TEST(IsotpSessionClose, EveryWayOfEndingASessionUsesTheBoundedClose) {
  const Request session = {{"interface", "vcan0"}, {"rxId", 0x7E8}, {"txId", 0x7E0}};
  // Built from the session's constant, so the test checks that this grace is passed on, not how
  // long it is.
  const std::string bounded = "close_bounded(" + std::to_string(ISOTP_CLOSE_GRACE.count()) + ")";
  struct Case {
    const char* name;
    std::function<void(IsotpSession&, FakeCanSockets&)> end;
  };
  // Each entry ends an open session in its own way. Equal identifiers give the refused connect,
  // and the bind failure is injected after the first connect so that it hits only the replacement.
  const std::vector<Case> cases = {
      {"disconnect", [](IsotpSession& s, FakeCanSockets&) { s.disconnect_isotp(Request::object()); }},
      {"replacing connect", [&](IsotpSession& s, FakeCanSockets&) { s.connect_isotp(session); }},
      {"refused replacing connect",
       [](IsotpSession& s, FakeCanSockets&) {
         message_of([&] { s.connect_isotp(Request{{"interface", "vcan0"}, {"rxId", 1}, {"txId", 1}}); });
       }},
      {"connect whose bind fails",
       [&](IsotpSession& s, FakeCanSockets& sockets) {
         sockets.failures["bind"] = EADDRNOTAVAIL;
         message_of([&] { s.connect_isotp(session); });
       }},
  };
  for (const auto& c : cases) {
    FakeCanSockets sockets;
    {
      // The inner block ends the session's life before the checks, so sockets closed by its
      // destructor are counted too.
      IsotpSession isotp(sockets, [] { return true; });
      isotp.connect_isotp(session);
      c.end(isotp, sockets);
    }  // the session's end closes what is still open
    // Expects one bounded close for each socket created and nothing else. The replacing connect
    // creates two: the first is closed by the replacement, the second at the end of the block. A
    // missed or doubled close changes the list.
    EXPECT_EQ(sockets.close_calls(), std::vector<std::string>(sockets.sockets().size(), bounded)) << c.name;
    EXPECT_EQ(sockets.open_count(), 0u) << c.name;
  }
}

// Each request would fail for another reason if its data were read: bad characters, too many
// characters, or a list instead of text. The same message for all three shows that the session is
// checked first.
TEST_F(IsotpSessionTest, RequestWithoutSessionIsRefusedBeforeItsDataIsRead) {
  EXPECT_EQ(message_of([&] { session_.request_isotp(Request{{"data", "not base64!"}}); }), ISOTP_NO_SESSION);
  EXPECT_EQ(message_of([&] { session_.request_isotp(Request{{"data", std::string(9000, 'A')}}); }), ISOTP_NO_SESSION);
  EXPECT_EQ(message_of([&] { session_.request_isotp(Request{{"data", Request::array()}}); }), ISOTP_NO_SESSION);
}

TEST_F(IsotpSessionTest, RequestSizeIsBoundedAndNothingIsSentForARefusal) {
  session_.connect_isotp(classic());
  // 4095 bytes are exactly 1365 blocks, or 5460 characters. 5461 exclamation marks are therefore
  // refused by length, whereas 5460 of them reach the decoder and get its message. 4096 bytes need
  // 5464 characters. Missing data and empty data get the same size refusal.
  const std::vector<std::pair<Request, std::string>> refused = {
      {Request::object(), std::string(ISOTP_REQUEST_BOUND)},
      {Request{{"data", ""}}, std::string(ISOTP_REQUEST_BOUND)},
      {data_request(message(4096)), std::string(ISOTP_REQUEST_BOUND)},
      // Longer than any text of 4095 bytes: refused by size without decoding.
      {Request{{"data", std::string(5461, '!')}}, std::string(ISOTP_REQUEST_BOUND)},
      {Request{{"data", std::string(5464, 'A')}}, std::string(ISOTP_REQUEST_BOUND)},
      // Within the size, the decoder's own refusal.
      {Request{{"data", "IgE=\n"}}, "Base64"},
      {Request{{"data", std::string(5460, '!')}}, "Base64"},
  };
  for (const auto& [request, expected] : refused) {
    EXPECT_THAT(message_of([&] { session_.request_isotp(request); }), HasSubstr(expected))
        << request.dump().substr(0, 40);
  }
  EXPECT_EQ(sends(), 0u);
  EXPECT_FALSE(sent_record());
  // A refused request does not cost the client its session.
  EXPECT_TRUE(session_.connected());

  // 4095 bytes, written as 5460 characters, go out whole.
  const auto largest = message(4095);
  // Confirms that this request sits exactly on the length limit, so the exchange below tests the
  // limit itself.
  ASSERT_EQ(base64(largest).size(), 5460u);
  answer({0x62, 0xF1, 0x90});
  EXPECT_EQ(session_.request_isotp(data_request(largest))["bytes"], 3);
  EXPECT_EQ(sent_record(), largest);
}

// Every first byte is tried; exactly the eight read-only services reach the
// bus, each as one send followed by one receive.
TEST_F(IsotpSessionTest, OnlyAllowlistedServicesAreSent) {
  session_.connect_isotp(classic({{"timeoutSeconds", 0.1}}));
  std::vector<int> sent;
  for (int byte = 0; byte <= 0xFF; ++byte) {
    const auto request = message(3, static_cast<uint8_t>(byte));
    // Only steers the loop. The literal list after it is what pins the allowlist, since a service
    // added to this function would otherwise be accepted here without notice.
    const bool allowed = isotp_service_allowed(static_cast<uint8_t>(byte));
    // A positive answer carries the service plus 0x40, so 0x22 is answered by 0x62. It is queued
    // only for allowed services; after a refused one it would remain and be taken by a later
    // request.
    if (allowed) answer({static_cast<uint8_t>(byte + 0x40), 0x00});
    const auto text = message_of([&] { session_.request_isotp(data_request(request)); });
    if (allowed) {
      EXPECT_EQ(text, "") << byte;
    } else {
      EXPECT_EQ(text, ISOTP_SERVICE_REFUSED) << byte;
    }
    // Runs for refused bytes too, so a request that was sent in spite of its refusal would end up
    // in the list. Reading also empties the bus before the next pass.
    if (const auto record = sent_record()) {
      EXPECT_EQ(*record, request);
      sent.push_back(byte);
    }
  }
  EXPECT_THAT(sent, ElementsAre(0x01, 0x03, 0x07, 0x09, 0x0A, 0x19, 0x22, 0x3E));
  EXPECT_EQ(sends(), 8u);
}

// A short answer comes back whole with its length. One of 5000 bytes is not an error: the first
// 4095 are returned and bytes reports the cut length, with nothing in the result to show that more
// had arrived.
TEST_F(IsotpSessionTest, ReturnsTheAnswerCutTo4095Bytes) {
  session_.connect_isotp(classic());
  const std::vector<uint8_t> small = {0x62, 0xF1, 0x90, 0x57, 0x30, 0x4C, 0x30};
  answer(small);
  EXPECT_EQ(session_.request_isotp(data_request({0x22, 0xF1, 0x90})).dump(),
            R"({"data":")" + base64(small) + R"(","bytes":7})");

  const auto large = message(5000, 0x62);
  answer(large);
  const auto result = session_.request_isotp(data_request({0x22, 0xF1, 0x90}));
  EXPECT_EQ(result["bytes"], 4095);
  EXPECT_EQ(result["data"], base64(std::vector<uint8_t>(large.begin(), large.begin() + 4095)));
  // One send for each of the two requests, so the long answer did not cause a repeat.
  EXPECT_EQ(sends(), 2u);
}

TEST_F(IsotpSessionTest, TimeOutKeepsTheSessionAndALateAnswerGoesToTheNextRequest) {
  session_.connect_isotp(classic({{"timeoutSeconds", 0.1}}));
  const auto started = std::chrono::steady_clock::now();
  const auto text = message_of([&] { session_.request_isotp(data_request({0x01, 0x0C})); });
  // The bound lies a little under the 100 ms time-out to leave room for timer precision; it still
  // proves that the request waited instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_EQ(text, ISOTP_TIMED_OUT);
  // The text says "timed out", which does not lead to the code for time-outs, so clients see the
  // general one.
  EXPECT_EQ(host_link::error_code(text), "NATIVE_IO_ERROR");
  EXPECT_TRUE(session_.connected());

  answer({0x41, 0x0C, 0x1A, 0xF8});  // the late answer to 01 0C
  // The request is 01 0D, but the queued answer to 01 0C is returned. The session neither empties
  // the socket before sending nor matches answers to requests, so after a time-out the caller has
  // to look at the answer's own bytes.
  EXPECT_EQ(session_.request_isotp(data_request({0x01, 0x0D}))["data"], base64({0x41, 0x0C, 0x1A, 0xF8}));
  EXPECT_EQ(sends(), 2u);
}

TEST_F(IsotpSessionTest, EmptyAnswerAndSocketErrorsKeepTheSession) {
  session_.connect_isotp(classic({{"timeoutSeconds", 0.1}}));
  // An empty record is received as zero bytes, which the session reports as a peer that closed
  // without answering, not as an empty result.
  answer({});
  EXPECT_EQ(message_of([&] { session_.request_isotp(data_request({0x3E, 0x00})); }), ISOTP_PEER_CLOSED);

  struct Case {
    const char* call;
    int error;
    std::string expected;
  };
  // EAGAIN is how a socket reports that its time limit ran out, so from either call it becomes the
  // time-out message. ETIMEDOUT sounds alike but takes the ordinary failure path with the system's
  // error text, as ECOMM does.
  const std::vector<Case> cases = {
      {"sendto", ECOMM, "Sending the ISO-TP diagnostic request failed: " + std::string(std::strerror(ECOMM)) + "."},
      {"sendto", EAGAIN, std::string(ISOTP_TIMED_OUT)},
      {"sendto", EWOULDBLOCK, std::string(ISOTP_TIMED_OUT)},
      {"recvmsg", ECOMM, "Receiving the ISO-TP diagnostic response failed: " + std::string(std::strerror(ECOMM)) + "."},
      {"recvmsg", ETIMEDOUT,
       "Receiving the ISO-TP diagnostic response failed: " + std::string(std::strerror(ETIMEDOUT)) + "."},
      {"recvmsg", EAGAIN, std::string(ISOTP_TIMED_OUT)},
  };
  for (const auto& c : cases) {
    // Assigning the whole map drops the previous row's failure, so exactly one call fails in each
    // pass.
    sockets_.failures = {{c.call, c.error}};
    EXPECT_EQ(message_of([&] {
                session_.request_isotp(data_request({0x22, 0xF1, 0x90}));
              }),
              c.expected)
        << c.call << " " << c.error;
    EXPECT_TRUE(session_.connected());
  }
  sockets_.failures.clear();
  // In the rows where receiving failed, the request had already gone out. Those records are read
  // off the bus before the last exchange, which shows that the session still works after all the
  // errors.
  while (sent_record()) {
  }
  answer({0x7E, 0x00});
  EXPECT_EQ(session_.request_isotp(data_request({0x3E, 0x00}))["bytes"], 2);
}

// A transfer that is still running holds the next send back; that wait is
// bounded by the session time-out and nothing is sent meanwhile.
TEST_F(IsotpSessionTest, BusyTransmitterTimesOutWithoutSending) {
  session_.connect_isotp(classic({{"timeoutSeconds", 0.1}}));
  // The session's own end of the channel, so that what is written here fills the same send buffer
  // the session needs.
  const int channel_end = sockets_.sockets().back().fd;
  const uint8_t filler = 0;
  // Writes single bytes until the buffer is full. MSG_DONTWAIT ends the loop at that point instead
  // of blocking, and MSG_NOSIGNAL keeps a broken channel from killing the test by signal.
  while (::send(channel_end, &filler, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
  }
  const size_t before = sends();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { session_.request_isotp(data_request({0x22, 0xF1, 0x90})); }), ISOTP_TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  // No sendto may even be attempted, so the wait for room has to come before the send and not
  // inside it.
  EXPECT_EQ(sends(), before);
  EXPECT_TRUE(session_.connected());
}

}  // namespace
}  // namespace brisolt::can
