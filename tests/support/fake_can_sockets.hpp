#pragma once

// A CAN socket layer without a kernel CAN stack, for the unit tests of the
// CAN channels. Every socket the channel opens is one end of a local
// SOCK_SEQPACKET pair, so poll(), receive time-outs and record boundaries
// behave as on a real socket; the test holds the other end as "the bus":
// what it sends there arrives as one record, what the channel sends can be
// read there. Options at the SOL_SOCKET level are applied to the real
// socket; all others are only recorded. Any call can be made to fail.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "can/socket_api.hpp"

namespace brisolt::can::testing {

class FakeCanSockets final : public SocketApi {
 public:
  struct Option {
    int fd;
    int level;
    int name;
    std::vector<uint8_t> value;
  };
  struct Socket {
    int fd = -1;      // the channel's end
    int bus_fd = -1;  // the test's end
    int domain = 0, type = 0, protocol = 0;
    bool closed = false;
    std::vector<uint8_t> bound;  // the sockaddr bytes given to bind, empty before
  };

  // Interfaces that if_nametoindex knows, by name.
  std::map<std::string, unsigned> interfaces{{"vcan0", 3}, {"can0", 4}};
  // errno to fail a call with, by call: "socket", "bind", "sendto",
  // "recvmsg", "recvmmsg", or "setsockopt:<level>:<name>". "so_error" is no
  // failed call but the pending error that getsockopt(SO_ERROR) reports, as
  // the kernel does for a socket bound to an interface that is down.
  std::map<std::string, int> failures;
  // Replaces the pass-through recvmsg (to add sender addresses, say).
  std::function<ssize_t(int fd, msghdr* message, int flags)> recvmsg_hook;

  ~FakeCanSockets() override {
    for (auto& s : sockets_) {
      if (!s.closed) ::close(s.fd);
      ::close(s.bus_fd);
    }
  }

  // Every call in order, e.g. "socket(29,3,1)", "setsockopt(101,5)", "bind",
  // "sendto", "close", "close_bounded(250)".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The closes among them, in order: "close" or "close_bounded(<ms>)".
  std::vector<std::string> close_calls() {
    std::vector<std::string> closes;
    for (const auto& call : calls())
      if (call.rfind("close", 0) == 0) closes.push_back(call);
    return closes;
  }
  std::vector<Option> options() {
    std::lock_guard lock(mutex_);
    return options_;
  }
  std::vector<Socket> sockets() {
    std::lock_guard lock(mutex_);
    return sockets_;
  }
  // Sockets opened and not closed.
  size_t open_count() {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& s : sockets_) n += s.closed ? 0 : 1;
    return n;
  }
  // The bus end of the most recently opened socket.
  int bus() {
    std::lock_guard lock(mutex_);
    return sockets_.empty() ? -1 : sockets_.back().bus_fd;
  }
  // Sends one record to the channel's socket, as the kernel delivers a frame.
  void deliver(const void* record, size_t size) {
    const int fd = bus();
    if (::send(fd, record, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
      throw std::runtime_error("deliver failed");
  }

  int socket(int domain, int type, int protocol) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("socket(" + std::to_string(domain) + "," + std::to_string(type) + "," + std::to_string(protocol) +
                     ")");
    if (fail("socket")) return -1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    sockets_.push_back({fds[0], fds[1], domain, type, protocol, false, {}});
    return fds[0];
  }
  int setsockopt(int fd, int level, int name, const void* value, socklen_t size) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("setsockopt(" + std::to_string(level) + "," + std::to_string(name) + ")");
    const auto* bytes = static_cast<const uint8_t*>(value);
    options_.push_back({fd, level, name, std::vector<uint8_t>(bytes, bytes + size)});
    if (fail("setsockopt:" + std::to_string(level) + ":" + std::to_string(name))) return -1;
    if (level == SOL_SOCKET && name != SO_BROADCAST) return ::setsockopt(fd, level, name, value, size);
    return 0;
  }
  int getsockopt(int fd, int level, int name, void* value, socklen_t* size) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("getsockopt(" + std::to_string(level) + "," + std::to_string(name) + ")");
    if (level == SOL_SOCKET && name == SO_ERROR && *size >= sizeof(int)) {
      const auto pending = failures.find("so_error");
      const int error = pending == failures.end() ? 0 : pending->second;
      std::memcpy(value, &error, sizeof error);
      *size = sizeof error;
      return 0;
    }
    return ::getsockopt(fd, level, name, value, size);
  }
  int bind(int fd, const sockaddr* address, socklen_t size) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("bind");
    if (fail("bind")) return -1;
    for (auto& s : sockets_)
      if (s.fd == fd && !s.closed) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(address);
        s.bound.assign(bytes, bytes + size);
      }
    return 0;
  }
  ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t to_size) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("sendto");
      if (to != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(to);
        last_destination_.assign(bytes, bytes + to_size);
      }
      if (fail("sendto")) return -1;
    }
    return ::send(fd, data, size, flags | MSG_NOSIGNAL);
  }
  ssize_t recvmsg(int fd, msghdr* message, int flags) override {
    {
      std::lock_guard lock(mutex_);
      if (fail("recvmsg")) return -1;
    }
    if (recvmsg_hook) return recvmsg_hook(fd, message, flags);
    return ::recvmsg(fd, message, flags);
  }
  int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) override {
    {
      std::lock_guard lock(mutex_);
      if (fail("recvmmsg")) return -1;
    }
    return ::recvmmsg(fd, messages, count, flags, timeout);
  }
  int close(int fd) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close");
    return close_locked(fd);
  }
  // Recorded as "close_bounded(<grace in ms>)"; closes at once.
  int close_bounded(int fd, std::chrono::milliseconds grace) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close_bounded(" + std::to_string(grace.count()) + ")");
    return close_locked(fd);
  }
  unsigned if_nametoindex(const char* name) override {
    const auto it = interfaces.find(name);
    if (it == interfaces.end()) {
      errno = ENODEV;
      return 0;
    }
    return it->second;
  }
  std::string if_indextoname(unsigned index) override {
    for (const auto& [name, i] : interfaces)
      if (i == index) return name;
    return "";
  }
  std::vector<NetworkInterface> if_nameindex() override {
    std::vector<NetworkInterface> listed;
    for (const auto& [name, index] : interfaces) listed.push_back({index, name});
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return listed;
  }
  std::vector<uint8_t> last_destination() {
    std::lock_guard lock(mutex_);
    return last_destination_;
  }

 private:
  // With the mutex held.
  int close_locked(int fd) {
    for (auto& s : sockets_)
      if (s.fd == fd && !s.closed) {
        s.closed = true;
        return ::close(fd);
      }
    errno = EBADF;
    return -1;
  }
  bool fail(const std::string& call) {
    const auto it = failures.find(call);
    if (it == failures.end()) return false;
    errno = it->second;
    return true;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Option> options_;
  std::vector<Socket> sockets_;
  std::vector<uint8_t> last_destination_;
};

}  // namespace brisolt::can::testing
