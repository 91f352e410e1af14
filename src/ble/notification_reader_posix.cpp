#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ble/notification_reader.hpp"
#include "host_link/process/stop_signal.hpp"
#include "host_link/process/termination.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "host_link/transport/reader_thread.hpp"

namespace brisolt::ble {

namespace {

using host_link::ReaderThread;
using host_link::StopSignal;

// Values taken at one wake-up at most, and written with one write.
constexpr size_t BATCH = 64;
// The longest attribute value there is, whatever MTU the link has.
constexpr size_t LONGEST_VALUE = 512;

class SocketReader final : public NotificationReader {
 public:
  SocketReader(int fd, size_t mtu, host_link::LineSink& out)
      : fd_(fd),
        // One byte more than any value: a longer packet shows as cut short.
        value_(std::max(mtu, LONGEST_VALUE) + 1),
        thread_(out, [this](const StopSignal& stop, const ReaderThread::Emit& emit) { return pass(stop, emit); }) {}

  ~SocketReader() override {
    thread_.stop();
    ::close(fd_);
  }
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  void finish() override {
    finish_.raise();
    // The thread ends by itself once it has written what was waiting; it
    // is stopped only if the bridge is asked to end first.
    const StopSignal& shutdown = host_link::shutdown_requested();
    pollfd fds[2] = {{done_.wait_handle(), POLLIN, 0}, {shutdown.wait_handle(), POLLIN, 0}};
    while (!done_.raised() && !shutdown.raised()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
    thread_.stop();
  }

  bool lost() const override { return lost_.load(); }

 private:
  enum class Took { Batch, Dry, End };

  // One wait and what follows it; done_ tells finish() once the thread ends.
  bool pass(const StopSignal& stop, const ReaderThread::Emit& emit) {
    bool going = false;
    try {
      going = step(stop, emit);
    } catch (...) {
      done_.raise();
      throw;
    }
    if (!going) done_.raise();
    return going;
  }

  bool step(const StopSignal& stop, const ReaderThread::Emit& emit) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop.wait_handle(), POLLIN, 0}, {finish_.wait_handle(), POLLIN, 0}};
    while (::poll(fds, 3, -1) < 0) {
      if (errno != EINTR) return false;
    }
    if (fds[1].revents != 0 || stop.raised()) return false;
    if (fds[2].revents != 0 || finish_.raised()) {
      while (take(emit) == Took::Batch) {
      }
      return false;
    }
    return fds[0].revents == 0 || take(emit) != Took::End;
  }

  // Takes up to BATCH values without waiting and writes their events.
  Took take(const ReaderThread::Emit& emit) {
    lines_.clear();
    Took took = Took::Batch;
    for (size_t count = 0; count < BATCH;) {
      iovec vector{value_.data(), value_.size()};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      const ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        took = Took::Dry;
        break;
      }
      // An empty packet is an empty value while the layer's end is open,
      // and the end of the stream once it is closed.
      if (got < 0 || (got == 0 && closed_by_layer())) {
        lost_.store(true);
        took = Took::End;
        break;
      }
      ++count;
      // Longer than any value: none is passed on cut short.
      if ((message.msg_flags & MSG_TRUNC) != 0) continue;
      host_link::encode_data_event(line_, "ble", std::span<const uint8_t>(value_.data(), static_cast<size_t>(got)));
      lines_ += line_;
    }
    if (!lines_.empty() && !emit(lines_)) return Took::End;
    return took;
  }

  bool closed_by_layer() const {
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) < 0 || (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  const int fd_;
  std::vector<uint8_t> value_;
  StopSignal finish_;  // stop_notify: read what waits, write it, end
  StopSignal done_;    // raised by the thread as it ends
  std::atomic<bool> lost_{false};
  std::string line_;  // reused: a steady stream allocates nothing
  std::string lines_;
  ReaderThread thread_;  // last: it starts once the rest is ready
};

}  // namespace

std::unique_ptr<NotificationReader> read_notifications(NotificationSocket socket, host_link::LineSink& out) {
  try {
    return std::make_unique<SocketReader>(socket.fd, socket.mtu, out);
  } catch (...) {
    ::close(socket.fd);
    throw;
  }
}

}  // namespace brisolt::ble
