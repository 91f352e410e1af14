#include "can/isotp_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/can.h>
#include <linux/can/isotp.h>
#include <poll.h>
#include <sys/socket.h>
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

static_assert(sizeof(can_isotp_ll_options) == 3, "the kernel's link-layer options record is 3 bytes");

namespace {

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool fd_data_length(int64_t length) {
  const auto& lengths = CANFD_DATA_LENGTHS;
  return std::find(lengths.begin(), lengths.end(), length) != lengths.end();
}

}  // namespace

uint32_t _bounded_can_identifier(const Request& request, std::string_view key, bool extended, std::string_view label) {
  const int64_t value = host_link::field_integer(request, key, std::nullopt);
  const int64_t maximum = extended ? CAN_EFF_MASK : CAN_SFF_MASK;
  if (value < 0 || value > maximum) refuse(std::string(label) + " is outside the selected CAN identifier range.");
  return static_cast<uint32_t>(value) | (extended ? CAN_EFF_FLAG : 0u);
}

std::array<uint8_t, 3> isotp_fd_link_layer(uint8_t tx_data_length, bool bit_rate_switch) {
  can_isotp_ll_options options{};
  options.mtu = CANFD_MTU;
  options.tx_dl = tx_data_length;
  options.tx_flags = bit_rate_switch ? CANFD_BRS : 0;
  std::array<uint8_t, 3> record{};
  std::memcpy(record.data(), &options, sizeof options);
  return record;
}

IsotpSession::IsotpSession(SocketApi& api, SupportTest supported)
    : api_(api), supported_(supported ? std::move(supported) : &isotp_supported) {}

void IsotpSession::register_actions(host_link::ActionTable& table) {
  table.set("connect_isotp", [this](const Request& r) { return connect_isotp(r); });
  table.set("request_isotp", [this](const Request& r) { return request_isotp(r); });
  table.set("disconnect_isotp", [this](const Request& r) { return disconnect_isotp(r); });
}

void IsotpSession::report_status(Reply& status, const host_link::OsIdentity& os) const {
  report_isotp_status(status, os);
}

void IsotpSession::close() noexcept { isotp_socket_.reset(); }

Reply IsotpSession::connect_isotp(const Request& request) {
  if (!supported_()) refuse(ISOTP_UNAVAILABLE);
  disconnect_isotp(request);

  const std::string interface = host_link::field_text(request, "interface", "");
  require_interface_name(interface);
  const bool extended = host_link::field_flag(request, "extended", false);
  const bool fd = host_link::field_flag(request, "fd", false);
  const int64_t tx_data_length = host_link::field_integer(request, "txDataLength", fd ? 64 : 8);
  const bool bit_rate_switch = host_link::field_flag(request, "bitRateSwitch", false);
  if (fd) {
    if (!fd_data_length(tx_data_length)) refuse(ISOTP_FD_LENGTH_REFUSED);
  } else if (tx_data_length != 8 || bit_rate_switch) {
    refuse(ISOTP_CLASSIC_REFUSED);
  }
  const uint32_t rx_id = _bounded_can_identifier(request, "rxId", extended, ISOTP_RECEIVE_LABEL);
  const uint32_t tx_id = _bounded_can_identifier(request, "txId", extended, ISOTP_TRANSMIT_LABEL);
  if (rx_id == tx_id) refuse(ISOTP_IDS_MUST_DIFFER);
  const double timeout = host_link::clamp_value(
      host_link::field_number(request, "timeoutSeconds", ISOTP_DEFAULT_TIMEOUT), ISOTP_MIN_TIMEOUT, ISOTP_MAX_TIMEOUT);

  const int fd_number = api_.socket(AF_CAN, SOCK_DGRAM, CAN_ISOTP);
  if (fd_number < 0) fail_system("Opening the Linux ISO-TP socket", errno);
  // Closed again by its destructor if any step below fails. The kernel's
  // release of an ISO-TP socket waits, without a time-out, for a transfer
  // that the peer can keep running for ever (flow control "wait" again and
  // again, or long gaps between frames), so every close of this socket is
  // the bounded one.
  OwnedSocket socket(api_, fd_number, BoundedClose{ISOTP_CLOSE_GRACE});

  const timeval wait = socket_time_out(timeout);
  if (api_.setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0)
    fail_system("Setting the ISO-TP send time-out", errno);
  if (api_.setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    fail_system("Setting the ISO-TP receive time-out", errno);

  if (fd) {
    const auto record = isotp_fd_link_layer(static_cast<uint8_t>(tx_data_length), bit_rate_switch);
    if (api_.setsockopt(socket.fd(), SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS, record.data(), record.size()) != 0)
      fail_system("Setting the ISO-TP CAN FD link layer", errno);
  }

  // The interface name is left out of these messages: it is the host's text
  // and must not choose the failure code.
  const unsigned index = api_.if_nametoindex(interface.c_str());
  if (index == 0) fail_system("Binding the ISO-TP socket", errno);
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  address.can_addr.tp.rx_id = rx_id;
  address.can_addr.tp.tx_id = tx_id;
  if (api_.bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail_system("Binding the ISO-TP socket", errno);

  isotp_socket_ = std::move(socket);
  timeout_ms_ = static_cast<int>((wait.tv_sec * 1000000LL + wait.tv_usec + 999) / 1000);

  Reply result = Reply::object();
  result["connected"] = true;
  result["interface"] = interface;
  result["rxId"] = rx_id & CAN_EFF_MASK;
  result["txId"] = tx_id & CAN_EFF_MASK;
  result["extended"] = extended;
  result["fd"] = fd;
  result["txDataLength"] = tx_data_length;
  result["bitRateSwitch"] = bit_rate_switch;
  result["mode"] = ISOTP_MODE;
  result["kernelTransport"] = "CAN_ISOTP";
  return result;
}

Reply IsotpSession::request_isotp(const Request& request) {
  if (!isotp_socket_) refuse(ISOTP_NO_SESSION);
  // Text too long for 4095 bytes is refused without decoding it.
  const auto message = host_link::field_base64(request, "data", ISOTP_MESSAGE_LIMIT, ISOTP_REQUEST_BOUND);
  if (message.empty() || message.size() > ISOTP_MESSAGE_LIMIT) refuse(ISOTP_REQUEST_BOUND);
  if (!isotp_service_allowed(message.front())) refuse(ISOTP_SERVICE_REFUSED);

  const int fd = isotp_socket_.fd();
  // The kernel's send returns once the first frame is out and the rest runs
  // on its own; only a transfer still running from an earlier request makes
  // it wait, and that wait knows no time-out. So wait for the transmitter
  // here, bounded by the session time-out, and send without blocking.
  // Every wait here is also cut short when the bridge is asked to end.
  const int shutdown = host_link::shutdown_requested().wait_handle();
  pollfd transmitter[2] = {{fd, POLLOUT, 0}, {shutdown, POLLIN, 0}};
  const int ready = ::poll(transmitter, 2, timeout_ms_);
  if (ready < 0) fail_system("Sending the ISO-TP diagnostic request", errno);
  host_link::give_up_if_shutting_down();
  if (ready == 0) refuse(ISOTP_TIMED_OUT);
  if (api_.sendto(fd, message.data(), message.size(), MSG_DONTWAIT, nullptr, 0) < 0) {
    if (would_block(errno)) refuse(ISOTP_TIMED_OUT);
    fail_system("Sending the ISO-TP diagnostic request", errno);
  }

  // A failed transfer (no flow control from the peer, say) is reported by
  // the kernel on this receive. The socket is readable once the whole
  // response has arrived or the transfer has failed; when the time is up,
  // the receive only takes what the kernel has to say without waiting.
  pollfd response[2] = {{fd, POLLIN, 0}, {shutdown, POLLIN, 0}};
  const int answered = ::poll(response, 2, timeout_ms_);
  if (answered < 0) fail_system("Receiving the ISO-TP diagnostic response", errno);
  host_link::give_up_if_shutting_down();
  std::vector<uint8_t> answer(ISOTP_MESSAGE_LIMIT);
  iovec buffer{answer.data(), answer.size()};
  msghdr received{};
  received.msg_iov = &buffer;
  received.msg_iovlen = 1;
  const ssize_t size = api_.recvmsg(fd, &received, answered == 0 ? MSG_DONTWAIT : 0);
  if (size < 0) {
    if (would_block(errno)) refuse(ISOTP_TIMED_OUT);
    fail_system("Receiving the ISO-TP diagnostic response", errno);
  }
  if (size == 0) refuse(ISOTP_PEER_CLOSED);
  answer.resize(std::min(static_cast<size_t>(size), answer.size()));

  Reply result = Reply::object();
  result["data"] = host_link::encode_base64(answer);
  result["bytes"] = answer.size();
  return result;
}

Reply IsotpSession::disconnect_isotp(const Request&) {
  close();
  Reply result = Reply::object();
  result["disconnected"] = true;
  return result;
}

}  // namespace brisolt::can
