#include "can/can_monitor.hpp"

#include <cerrno>
#include <stdexcept>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <poll.h>
#include <sys/time.h>

#include "can/can_frame_event.hpp"
#include "can/can_support.hpp"
#include "can/interface_name.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/protocol/fields.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::can {

using host_link::Reply;
using host_link::Request;

CanMonitorReader::CanMonitorReader(SocketApi& api, int fd, host_link::LineSink& out)
    : api_(api),
      fd_(fd),
      thread_(out, host_link::ReaderThread::on_fd(fd, POLLIN,
                                                  [this](short revents, const host_link::ReaderThread::Emit& emit) {
                                                    return on_ready(revents, emit);
                                                  })) {}

CanMonitorReader::Batch::Batch() {
  // The receive call fills in each record, its length and its flags; the
  // rest of the headers stays as set here.
  for (unsigned i = 0; i < BATCH; ++i) {
    vectors[i] = {records[i].data(), records[i].size()};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
}

bool CanMonitorReader::on_ready(short revents, const host_link::ReaderThread::Emit& emit) {
  const bool hung_up = (revents & (POLLHUP | POLLNVAL)) != 0;
  const int count = api_.recvmmsg(fd_, batch_.messages.data(), BATCH, MSG_DONTWAIT, nullptr);
  if (count < 0) {
    // Nothing ready after all: wait again. Anything else is the socket's end.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !hung_up;
  }

  lines_.clear();
  bool any_bytes = false;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    const auto& message = batch_.messages[i];
    any_bytes = any_bytes || message.msg_len > 0;
    if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
    const auto frame = decode_can_record(std::span<const uint8_t>(batch_.records[i].data(), message.msg_len));
    if (!frame) continue;
    encode_can_frame_event(line_, *frame);
    lines_.append(line_);
  }
  if (!lines_.empty() && !emit(lines_)) return false;
  // Only empty records from a socket that hung up: it is at its end.
  return any_bytes || !hung_up;
}

namespace {

// Throws the failure of the last socket call unless it succeeded.
void check(int status, std::string_view doing) {
  if (status != 0) fail_system(doing, errno);
}

}  // namespace

CanMonitor::CanMonitor(SocketApi& api, host_link::LineSink& out, SupportTest supported)
    : api_(api), out_(out), supported_(supported ? std::move(supported) : &can_supported) {}

CanMonitor::~CanMonitor() { release(); }

void CanMonitor::register_actions(host_link::ActionTable& table) {
  table.set("connect_can", [this](const Request& r) { return connect_can(r); });
  table.set("disconnect_can", [this](const Request& r) { return disconnect_can(r); });
}

void CanMonitor::report_status(Reply& status, const host_link::OsIdentity& os) const {
  report_socketcan_status(status, os);
}

void CanMonitor::release() noexcept {
  OwnedSocket socket = std::move(can_socket_);
  auto reader = std::move(can_reader_task_);
  reader.reset();  // stop and join first
  socket.reset();  // then close
}

Reply CanMonitor::connect_can(const Request& request) {
  if (!supported_()) host_link::refuse(MONITOR_UNAVAILABLE);
  release();

  const std::string name = host_link::field_text(request, "interface", "");
  require_interface_name(name);
  const bool fd = host_link::field_flag(request, "fd", false);

  const int raw = api_.socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (raw < 0) fail_system("Opening a raw CAN socket", errno);
  // Closed again by any failure below; only a fully set-up socket is kept.
  OwnedSocket socket(api_, raw);

  if (fd) {
    const int on = 1;
    check(api_.setsockopt(raw, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on), "Switching on CAN FD frames");
  }
  // The reader waits in poll() and never blocks in a receive; the time-out
  // only bounds any receive made without MSG_DONTWAIT.
  const timeval timeout{0, 100000};
  check(api_.setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), "Setting the CAN receive time-out");

  // A deeper receive queue than the kernel's default, so that a reader held
  // up for a moment (a busy machine, a host slow to read) loses no frame:
  // the kernel grants at most twice its rmem_max setting, and the queue
  // takes memory only while frames wait in it. Not granting it is no
  // failure: the socket keeps the default queue.
  const int queue_bytes = RECEIVE_QUEUE_BYTES;
  api_.setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);

  const unsigned index = api_.if_nametoindex(name.c_str());
  if (index == 0) fail_system("Binding the CAN socket to " + name, errno);
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  check(api_.bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address),
        "Binding the CAN socket to " + name);
  // The kernel binds to an interface that is down and tells so only
  // afterwards, as a pending socket error: the reader would end on it at
  // once, without a word, and the host would wait for frames that never
  // come. Report it here instead.
  int pending = 0;
  socklen_t pending_size = sizeof pending;
  if (api_.getsockopt(raw, SOL_SOCKET, SO_ERROR, &pending, &pending_size) == 0 && pending != 0)
    fail_system("Binding the CAN socket to " + name, pending);

  auto reader = std::make_unique<CanMonitorReader>(api_, raw, out_);
  can_socket_ = std::move(socket);
  can_reader_task_ = std::move(reader);

  Reply result = Reply::object();
  result["connected"] = true;
  result["interface"] = name;
  result["fd"] = fd;
  result["mode"] = MONITOR_MODE;
  return result;
}

Reply CanMonitor::disconnect_can(const Request&) {
  release();
  Reply result = Reply::object();
  result["disconnected"] = true;
  return result;
}

}  // namespace brisolt::can
