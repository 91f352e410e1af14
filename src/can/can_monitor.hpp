#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/uio.h>

#include "can/can_frame_record.hpp"
#include "can/can_policy.hpp"
#include "can/can_support.hpp"
#include "can/socket_api.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/os_identity.hpp"
#include "host_link/transport/line_sink.hpp"
#include "host_link/transport/reader_thread.hpp"

namespace brisolt::can {

// The receive queue the monitor asks for (the kernel caps it by its
// net.core.rmem_max setting and doubles what it grants).
inline constexpr int RECEIVE_QUEUE_BYTES = 8 << 20;

// Turns every frame record the monitor socket receives into one "can_frame"
// event, in order, on a thread of its own that waits in poll() on the socket
// and a stop signal: an idle monitor costs no wake-ups and stop() takes
// effect at once. Each wake-up takes every record that is ready (up to
// BATCH) with one receive call and writes their lines with one write, so no
// line waits for a later frame. A receive failure (the interface set down
// or deleted, a socket error) or an output that cannot be written ends the
// thread without a line.
class CanMonitorReader {
 public:
  static constexpr unsigned BATCH = 64;

  // Starts the thread. Throws std::runtime_error when it cannot.
  CanMonitorReader(SocketApi& api, int fd, host_link::LineSink& out);

  // Stops the thread and joins it: no event is written after this returns.
  // The socket must stay open until then.
  void stop() { thread_.stop(); }
  bool ended() const { return thread_.ended(); }

 private:
  bool on_ready(short revents, const host_link::ReaderThread::Emit& emit);

  SocketApi& api_;
  int fd_;
  struct Batch {
    Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Room for the largest record plus one byte: a longer record shows as
    // truncated and is dropped, never misread as a shorter kind.
    std::array<std::array<uint8_t, FD_RECORD_SIZE + 1>, BATCH> records{};
    std::array<iovec, BATCH> vectors{};
    std::array<mmsghdr, BATCH> messages{};
  };
  Batch batch_;
  std::string line_;  // reused: a steady stream allocates nothing
  std::string lines_;
  host_link::ReaderThread thread_;  // last: it starts once the rest is ready
};

// The passive monitor: one raw CAN socket bound to one interface, with its
// reader. It never sends a frame and never sets a filter. Only the request
// thread calls the actions; the reader writes its events through `out`.
class CanMonitor final : public host_link::Channel {
 public:
  // `supported` (CAN support unless given) is asked afresh on every connect.
  CanMonitor(SocketApi& api, host_link::LineSink& out, SupportTest supported = nullptr);
  // Stops the reader and closes the socket.
  ~CanMonitor();
  CanMonitor(const CanMonitor&) = delete;
  CanMonitor& operator=(const CanMonitor&) = delete;

  // Adds connect_can and disconnect_can.
  void register_actions(host_link::ActionTable& table) override;
  // "socketcan": its availability on `os` and the monitor's mode.
  void report_status(host_link::Reply& status, const host_link::OsIdentity& os) const override;
  void close() noexcept override { release(); }

  host_link::Reply connect_can(const host_link::Request& request);
  host_link::Reply disconnect_can(const host_link::Request& request);

  // A monitor is stored (it may have gone silent after a socket failure).
  bool connected() const { return static_cast<bool>(can_socket_); }
  // Its reader is still receiving.
  bool reading() const { return can_reader_task_ && !can_reader_task_->ended(); }

 private:
  // Stops the reader, then closes the socket: the reader never waits on a
  // closed (and possibly reused) descriptor.
  void release() noexcept;

  SocketApi& api_;
  host_link::LineSink& out_;
  SupportTest supported_;
  OwnedSocket can_socket_;
  std::unique_ptr<CanMonitorReader> can_reader_task_;
};

}  // namespace brisolt::can
