#pragma once

// A serial layer without hardware, for tests: each opened port is one end of
// a socket pair whose other end the test holds as the "adapter".

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// The adapter side of one fake port; outlives the port so that a test can
// see it closed.
struct FakeLine {
  std::string path;
  int baudrate = 0;
  int peer_fd = -1;                          // the test's end: write to send bytes to the port
  std::atomic<bool> closed{false};           // set when the port is destroyed
  std::optional<std::string> write_failure;  // thrown by the next writes when set

  ~FakeLine() { hang_up(); }
  // Closes the adapter end: the port sees a hang-up.
  void hang_up() {
    if (peer_fd >= 0) ::close(peer_fd);
    peer_fd = -1;
  }
};

class FakeSerialPort final : public SerialPort {
 public:
  FakeSerialPort(int fd, std::shared_ptr<FakeLine> line) : fd_(fd), line_(std::move(line)) {}
  ~FakeSerialPort() override {
    ::close(fd_);
    line_->closed = true;
  }

  std::optional<size_t> read(std::span<uint8_t> buffer, const host_link::StopSignal& stop) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.wait_handle(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
      if (fds[1].revents != 0) return 0;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return std::nullopt;
    }
  }

  size_t write(std::span<const uint8_t> bytes) override {
    if (line_->write_failure) throw std::runtime_error(*line_->write_failure);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("Serial write failed: ") + std::strerror(errno) + ".");
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

 private:
  int fd_;
  std::shared_ptr<FakeLine> line_;
};

class FakeSerialPlatform final : public SerialPlatform {
 public:
  std::vector<PortInfo> ports;                   // what list_ports() answers
  std::optional<std::string> open_failure;       // thrown by open() when set
  std::vector<std::shared_ptr<FakeLine>> lines;  // one per successful open, in order

  std::vector<PortInfo> list_ports() override {
    std::lock_guard lock(mutex_);
    return ports;
  }

  std::unique_ptr<SerialPort> open(const std::string& path, int baudrate) override {
    std::lock_guard lock(mutex_);
    if (open_failure) throw std::runtime_error(*open_failure);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    auto line = std::make_shared<FakeLine>();
    line->path = path;
    line->baudrate = baudrate;
    line->peer_fd = fds[1];
    lines.push_back(line);
    return std::make_unique<FakeSerialPort>(fds[0], std::move(line));
  }

 private:
  std::mutex mutex_;
};

}  // namespace brisolt::serial
