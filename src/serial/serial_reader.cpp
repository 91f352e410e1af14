#include "serial/serial_reader.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host_link/event_lines.hpp"

namespace brisolt::serial {

SerialReader::SerialReader(SerialPort& port, host_link::LineSink& out) : port_(port), out_(out) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::runtime_error(std::string("Serial reader could not start: ") + std::strerror(errno) + ".");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    ::close(stop_fd_);
    throw std::runtime_error(std::string("Serial reader could not start: ") + e.what() + ".");
  }
}

SerialReader::~SerialReader() {
  stop();
  ::close(stop_fd_);
}

void SerialReader::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void SerialReader::run() {
  std::array<uint8_t, CHUNK> bytes;
  std::string line;  // reused: a steady stream allocates nothing
  pollfd fds[2] = {{port_.poll_fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  try {
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const auto got = port_.read_available(bytes);
      if (!got) return;
      if (*got == 0) {
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
        continue;
      }
      host_link::encode_data_event(line, "serial", std::span<const uint8_t>(bytes.data(), *got));
      out_.write_line(line);
    }
  } catch (...) {
    // The host's output is gone; the request loop will see that too.
  }
}

}  // namespace brisolt::serial
