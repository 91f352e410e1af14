#pragma once

// A pseudo-terminal pair standing in for a serial adapter: the bridge opens
// the slave by its path, the test holds the master as the adapter's far end.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "byte_pattern.hpp"

namespace brisolt::testing {

// One pseudo-terminal pair. The test keeps the slave open as well, so the
// line stays up while the bridge closes and reopens its side.
struct Pty {
  Pty() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path = name;
    // The bridge must not inherit our ends, or closing the master would not
    // hang the line up.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    close_master();
    ::close(slave);
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void write_all(const std::vector<uint8_t>& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(master, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write to master failed");
      sent += static_cast<size_t>(n);
    }
  }
  // Reads `size` bytes from the master or until nothing comes for a while.
  std::vector<uint8_t> read_exactly(size_t size) const {
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      const ssize_t n = ::read(master, bytes.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

// Whether the terminal is in canonical mode: the settings a pseudo-terminal
// starts with, and has again once the bridge gives its settings back.
inline bool canonical_mode(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

// Whether the terminal is in exclusive mode (TIOCEXCL).
inline bool exclusive_mode(int fd) {
  int on = 0;
  return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

// Whether another program could take the port's lock now.
inline bool lock_is_free(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A peer that keeps sending `chunk` bytes at a time, `pause` apart (at once
// by default), until told to stop; never blocks for long, so it stops even
// when nobody reads the line any more.
class Streamer {
 public:
  explicit Streamer(int master, size_t chunk = 256, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : master_(master) {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this, chunk, pause] {
      const auto bytes = pattern(chunk);
      while (running_) {
        if (::write(master_, bytes.data(), bytes.size()) < 0) {
          if (errno != EAGAIN) return;
          pollfd p{master_, POLLOUT, 0};
          ::poll(&p, 1, 20);
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  ~Streamer() {
    running_ = false;
    thread_.join();
  }

 private:
  int master_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace brisolt::testing
