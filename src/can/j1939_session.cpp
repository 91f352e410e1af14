/*
 * Asks J1939 nodes for allowlisted parameter groups over a kernel CAN_J1939 datagram socket and
 * returns their answers as JSON records. Connecting checks the host's fields, sets up and binds a
 * socket under a local owner, and hands it to the session once the last step has passed. A request
 * then checks its own fields against that session, drains old datagrams, sends a three-byte
 * Request and filters what arrives until a deadline or a response count is reached. Draining and
 * collecting share one receive buffer, and the collection leaves behind the send bound for the
 * following request. Connecting must come first, and it closes an earlier session.
 */
#include "can/j1939_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <linux/can.h>
#include <poll.h>
#include <sys/time.h>

#include "can/can_support.hpp"
#include "can/interface_name.hpp"
#include "host_link/process/termination.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/fields.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::can {

using host_link::refuse;
using host_link::Reply;
using host_link::Request;

namespace {

// The sender address is whole when the kernel filled the J1939 part of it.
constexpr socklen_t J1939_ADDRESS_SIZE = offsetof(sockaddr_can, can_addr) + sizeof(sockaddr_can{}.can_addr.j1939);

// A negative span becomes zero, because ppoll rejects a negative time with EINVAL. For example,
// 1.5 s is 1500000000 ns and splits into 1 s and 500000000 ns.
timespec to_timespec(std::chrono::nanoseconds span) {
  const auto ns = std::max<long long>(0, span.count());
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Serves both for the local address in bind and for the destination in sendto. The structure
// starts zeroed, so no stray stack bytes reach the kernel.
sockaddr_can j1939_address(unsigned interface_index, uint64_t name, uint32_t pgn, uint8_t address) {
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = static_cast<int>(interface_index);
  a.can_addr.j1939.name = name;
  a.can_addr.j1939.pgn = pgn;
  a.can_addr.j1939.addr = address;
  return a;
}

}  // namespace

// The range check is what lets callers narrow the result to uint8_t without loss. With
// `allow_global` the null address 254 also passes, so a caller that cannot use it has to refuse it
// itself, as request_fields does.
int64_t _bounded_j1939_address(const Request& request, std::string_view key, std::string_view label, bool allow_global,
                               std::optional<int64_t> fallback) {
  const int64_t value = host_link::field_integer(request, key, fallback);
  const int64_t highest = allow_global ? J1939_GLOBAL_ADDRESS : J1939_LAST_NODE_ADDRESS;
  if (value < 0 || value > highest) refuse(std::string(label) + std::string(J1939_RANGE_SUFFIX));
  return value;
}

int64_t allowlisted_j1939_pgn(const Request& request) {
  const int64_t pgn = host_link::field_integer(request, "requestedPgn", std::nullopt);
  if (!j1939_pgn_allowed(pgn)) refuse(J1939_PGN_REFUSED);
  return pgn;
}

std::optional<Reply> j1939_response_record(const J1939Datagram& datagram, int64_t requested_pgn, int64_t target_address,
                                           std::string_view session_interface) {
  // This test comes first because an incomplete sender leaves `pgn` and `address` at their zero
  // defaults, which the comparisons below could mistake for real values.
  if (datagram.data.empty() || !datagram.sender_complete) return std::nullopt;
  std::string_view interface = datagram.interface;
  // The session's interface stands in for reassembled answers alone: a 9-byte datagram without an
  // interface gets it, while an 8-byte one is skipped by the next test.
  if (interface.empty() && datagram.reassembled) interface = session_interface;
  if (interface.empty()) return std::nullopt;
  if (datagram.pgn != requested_pgn) return std::nullopt;
  if (target_address != J1939_GLOBAL_ADDRESS && datagram.address != target_address) return std::nullopt;

  Reply record = Reply::object();
  record["interface"] = interface;
  // Sent as decimal text because a 64-bit value can exceed 2^53, beyond which JSON readers that
  // hold numbers as doubles lose digits.
  record["name"] = std::to_string(datagram.name);
  record["pgn"] = datagram.pgn;
  record["sourceAddress"] = datagram.address;
  record["data"] = host_link::encode_base64(datagram.data);
  return record;
}

J1939Session::J1939Session(SocketApi& api, SupportTest supported)
    : api_(api), supported_(supported ? std::move(supported) : &j1939_supported) {}

J1939Session::~J1939Session() = default;

// The handlers capture `this`, so the session must outlive any call made through the table.
void J1939Session::register_actions(host_link::ActionTable& table) {
  table.set("connect_j1939", [this](const Request& r) { return connect_j1939(r); });
  table.set("request_j1939", [this](const Request& r) { return request_j1939(r); });
  table.set("disconnect_j1939", [this](const Request& r) { return disconnect_j1939(r); });
}

void J1939Session::report_status(Reply& status, const host_link::OsIdentity& os) const {
  report_j1939_status(status, os);
}

// Also runs with no session open, since connect_j1939 begins with it. The two send bounds keep
// their old values here; connect_j1939 overwrites both before a request can use them.
void J1939Session::close() noexcept {
  j1939_interface_.reset();
  j1939_source_address_.reset();
  interface_index_ = 0;
  j1939_socket_.reset();
}

void J1939Session::set_time_out(int fd, int option, double seconds, std::string_view doing) {
  const timeval value = socket_time_out(seconds);
  if (api_.setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) fail_system(doing, errno);
}

void J1939Session::discard_waiting(int fd, std::span<uint8_t> buffer) {
  // Each successful receive removes a whole datagram, even one longer than the buffer, because the
  // kernel drops the excess. An interrupted call uses up one of the tries.
  for (int i = 0; i < J1939_DISCARD_LIMIT; ++i) {
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (api_.recvmsg(fd, &message, MSG_DONTWAIT) >= 0) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno != EINTR) fail_system("Receiving parameter-group answers", errno);
  }
}

Reply J1939Session::connect_j1939(const Request& request) {
  if (!supported_()) refuse(J1939_SOCKETS_UNAVAILABLE);
  // Support is tested before this, so an unsupported connect leaves an open session alone. From
  // here on the old session is gone, even if a later field is refused.
  close();

  const std::string interface = host_link::field_text(request, "interface", "");
  require_interface_name(interface);
  // Global use is off, which limits the tester's own address to 0..253 and so excludes both the
  // null and the global address.
  const int64_t source = _bounded_j1939_address(request, "sourceAddress", J1939_SOURCE_LABEL, false);
  const double time_out = host_link::clamp_value(
      host_link::field_number(request, "timeoutSeconds", J1939_DEFAULT_TIMEOUT), J1939_MIN_TIMEOUT, J1939_MAX_TIMEOUT);

  const int fd = api_.socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
  if (fd < 0) fail_system("Opening the CAN datagram socket", errno);
  // Closed again when `opened` goes out of scope, unless every step passed.
  // The kernel's release of a J1939 socket waits until the last frame sent
  // has come back as its echo, which on a bus where no node acknowledges
  // takes the stack's 10 s echo time-out, so every close of this socket is
  // the bounded one.
  OwnedSocket opened(api_, fd, BoundedClose{J1939_CLOSE_GRACE});

  // The kernel refuses to send to the global address without this option, and that address is the
  // default target of a request.
  const int broadcast = 1;
  if (api_.setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0)
    fail_system("Allowing broadcast on the CAN datagram socket", errno);
  set_time_out(fd, SO_RCVTIMEO, time_out, "Setting the CAN datagram socket receive time-out");
  set_time_out(fd, SO_SNDTIMEO, time_out, "Setting the CAN datagram socket send time-out");

  const unsigned index = api_.if_nametoindex(interface.c_str());
  if (index == 0) fail_system("Binding the CAN datagram socket to " + interface, errno);
  // Binding without a parameter-group filter means unrelated groups are delivered too;
  // j1939_response_record sorts them out. The bound address becomes the source address of the
  // Requests sent later.
  const sockaddr_can bound =
      j1939_address(index, J1939_NO_NAME_VALUE, J1939_NO_PGN_VALUE, static_cast<uint8_t>(source));
  if (api_.bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
    fail_system("Binding the CAN datagram socket to " + interface, errno);

  // The session's fields change after the last system call that can fail, so a failed connect
  // leaves them as close() set them.
  j1939_socket_ = std::move(opened);
  j1939_interface_ = interface;
  j1939_source_address_ = source;
  interface_index_ = index;
  // SO_SNDTIMEO already holds this value, so the first request sends without writing the option
  // again.
  next_send_bound_ = time_out;
  send_bound_held_ = time_out;

  Reply result = Reply::object();
  result["connected"] = true;
  result["interface"] = interface;
  result["sourceAddress"] = source;
  result["mode"] = J1939_MODE;
  result["kernelTransport"] = "CAN_J1939";
  result["allowedPgns"] = J1939_READ_PGNS;
  return result;
}

J1939Session::RequestFields J1939Session::request_fields(const Request& request) const {
  RequestFields fields;
  fields.pgn = allowlisted_j1939_pgn(request);
  fields.target = _bounded_j1939_address(request, "targetAddress", J1939_TARGET_LABEL, true, J1939_GLOBAL_ADDRESS);
  // 254 lies inside the 0..255 range accepted above, so it needs its own refusal.
  if (fields.target == J1939_NULL_ADDRESS) refuse(J1939_NULL_TARGET);
  if (fields.target == j1939_source_address_) refuse(J1939_TARGET_IS_SOURCE);
  fields.time_out = host_link::clamp_value(host_link::field_number(request, "timeoutSeconds", J1939_DEFAULT_TIMEOUT),
                                           J1939_MIN_TIMEOUT, J1939_MAX_TIMEOUT);
  // Out-of-range settings are clamped, not refused: 0 responses becomes 1 and 1000 becomes 256.
  fields.maximum_responses = host_link::clamp_value(
      host_link::field_integer(request, "maximumResponses", J1939_DEFAULT_RESPONSES), int64_t{1}, J1939_MAX_RESPONSES);
  fields.maximum_payload =
      host_link::clamp_value(host_link::field_integer(request, "maximumPayloadBytes", J1939_DEFAULT_PAYLOAD),
                             J1939_MIN_PAYLOAD, J1939_MAX_PAYLOAD);
  return fields;
}

ssize_t J1939Session::send_request(int fd, const RequestFields& fields) {
  // The send runs under the bound the last collection left (the session
  // time-out before the first one).
  if (send_bound_held_ != next_send_bound_) {
    set_time_out(fd, SO_SNDTIMEO, next_send_bound_, "Setting the CAN datagram socket send time-out");
    // Updated after the option was written, so a failed write is tried again on the next request.
    send_bound_held_ = next_send_bound_;
  }
  // The wanted group travels in the data, low byte first: 0xFECA would go out as CA FE 00. The
  // destination address below carries the Request group instead.
  const uint8_t request_data[3] = {static_cast<uint8_t>(fields.pgn & 0xFF),
                                   static_cast<uint8_t>((fields.pgn >> 8) & 0xFF),
                                   static_cast<uint8_t>((fields.pgn >> 16) & 0xFF)};
  const sockaddr_can destination =
      j1939_address(interface_index_, J1939_NO_NAME_VALUE, J1939_REQUEST_PGN, static_cast<uint8_t>(fields.target));
  const ssize_t sent = api_.sendto(fd, request_data, sizeof request_data, 0,
                                   reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0) fail_system("Sending the parameter-group request", errno);
  if (sent != static_cast<ssize_t>(sizeof request_data)) refuse(J1939_SEND_INCOMPLETE);
  return sent;
}

std::optional<J1939Datagram> J1939Session::receive_datagram(int fd, std::span<uint8_t> buffer) {
  sockaddr_can sender{};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = api_.recvmsg(fd, &message, MSG_DONTWAIT);
  if (received < 0) {
    // Readiness does not guarantee a datagram, so these errors mean "none this time" and the
    // caller goes back to waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    fail_system("Receiving parameter-group answers", errno);
  }
  J1939Datagram datagram;
  // This is a view into `buffer`, valid until the next receive overwrites it. collect_responses
  // therefore encodes the data into a record before it loops.
  datagram.data = std::span<const uint8_t>(buffer.data(), static_cast<size_t>(received));
  // The payload bound is at least 8, so a single classic frame is never cut. A 20-byte answer read
  // into 8 bytes returns 8 and is recognised by MSG_TRUNC.
  datagram.reassembled = received > 8 || (message.msg_flags & MSG_TRUNC) != 0;
  datagram.sender_complete = message.msg_namelen >= J1939_ADDRESS_SIZE && sender.can_family == AF_CAN;
  if (datagram.sender_complete) {
    if (sender.can_ifindex > 0) datagram.interface = api_.if_indextoname(static_cast<unsigned>(sender.can_ifindex));
    datagram.name = sender.can_addr.j1939.name;
    datagram.pgn = sender.can_addr.j1939.pgn;
    datagram.address = sender.can_addr.j1939.addr;
  }
  return datagram;
}

Reply J1939Session::collect_responses(int fd, const RequestFields& fields, std::span<uint8_t> buffer) {
  // Until the deadline or the response bound. Each wait is bounded by what
  // remains of the deadline (at most a quarter second) and waits in poll,
  // whose timer is finer than the socket time-out's, so the collection ends
  // close to the deadline.
  using clock = std::chrono::steady_clock;
  // The steady clock keeps the deadline unaffected by changes to the system's time of day.
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(fields.time_out));
  const auto slice = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(J1939_RECEIVE_SLICE));
  Reply responses = Reply::array();
  int64_t collected = 0;
  while (collected < fields.maximum_responses) {
    const auto remaining = deadline - clock::now();
    if (remaining <= clock::duration::zero()) break;
    const auto wait = std::min(remaining, slice);
    // Stored on each pass, so the last wait's length remains. With a 0.6 s time-out and a silent
    // bus, the waits are about 0.25, 0.25 and 0.1 s, and the next send is bounded by about 0.1 s.
    next_send_bound_ = std::chrono::duration<double>(wait).count();

    // Also cut short when the bridge is asked to end.
    pollfd ready[2] = {{fd, POLLIN, 0}, {host_link::shutdown_requested().wait_handle(), POLLIN, 0}};
    const timespec bound = to_timespec(wait);
    const int polled = ::ppoll(ready, 2, &bound, nullptr);
    host_link::give_up_if_shutting_down();
    // A quiet slice does not end the collection; the loop checks the deadline again.
    if (polled == 0) continue;
    if (polled < 0) {
      if (errno == EINTR) continue;
      fail_system("Receiving parameter-group answers", errno);
    }
    const auto datagram = receive_datagram(fd, buffer);
    if (!datagram) continue;
    auto record = j1939_response_record(*datagram, fields.pgn, fields.target, *j1939_interface_);
    // Skipped datagrams do not count towards the response bound, nor do they extend the deadline.
    if (!record) continue;
    responses.push_back(std::move(*record));
    ++collected;
  }
  return responses;
}

Reply J1939Session::request_j1939(const Request& request) {
  if (!j1939_socket_ || !j1939_interface_) refuse(J1939_NOT_CONNECTED);
  const RequestFields fields = request_fields(request);
  const int fd = j1939_socket_.fd();
  // Whatever waits on the socket now came before this Request (periodic
  // broadcasts, late answers to an earlier one) and must not be taken for
  // an answer to it.
  std::vector<uint8_t> buffer(static_cast<size_t>(fields.maximum_payload));
  // Draining has to precede the send, since draining afterwards could throw away a quick answer.
  discard_waiting(fd, buffer);
  const ssize_t sent = send_request(fd, fields);
  Reply responses = collect_responses(fd, fields, buffer);

  Reply result = Reply::object();
  result["requestedPgn"] = fields.pgn;
  result["targetAddress"] = fields.target;
  result["requestBytes"] = sent;
  // Counted before the move below, after which the contents of `responses` can no longer be relied
  // on.
  const size_t collected = responses.size();
  result["responses"] = std::move(responses);
  result["responseCount"] = collected;
  // True just when nothing matched: one answer out of a permitted 64 gives false, although the
  // deadline ended the collection.
  result["timedOutWithoutResponse"] = collected == 0;
  return result;
}

Reply J1939Session::disconnect_j1939(const Request&) {
  close();
  Reply result = Reply::object();
  result["disconnected"] = true;
  return result;
}

}  // namespace brisolt::can
